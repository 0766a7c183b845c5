# Warnings and sanitizers for every target of the project.
option(VYL_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(VYL_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (address+undefined) or 'thread'")
set_property(CACHE VYL_SANITIZE PROPERTY STRINGS "" address thread)
option(VYL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
option(VYL_BENCH "Build the hand-run benchmarks under bench/" OFF)

# GNU ld spends most of a test program's link on the static libraries' debug
# information, which gold links faster (figures: cmake/README.md).
set(VYL_LINKER "gold" CACHE STRING "Linker passed as -fuse-ld= when the compiler accepts it (empty: its default)")
if(VYL_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=${VYL_LINKER} VYL_LINKER_${VYL_LINKER}_WORKS)
  if(VYL_LINKER_${VYL_LINKER}_WORKS)
    add_link_options(-fuse-ld=${VYL_LINKER})
  else()
    message(STATUS "The compiler does not link with -fuse-ld=${VYL_LINKER}; its default linker is used")
  endif()
endif()

# Debug information of every target, after the build type's flags: -g1 keeps
# the line tables (a backtrace still names functions, files and lines) and drops
# the descriptions of types and variables, which cost compile time and most of
# the test programs' size on disk. CI builds use -g1 (.ci/run).
set(VYL_DEBUG_INFO "" CACHE STRING "Debug information of every target, e.g. -g1 (empty: the build type's)")
if(VYL_DEBUG_INFO)
  add_compile_options(${VYL_DEBUG_INFO})
endif()

# Unity builds: each target's sources are compiled a batch at a time as one
# translation unit, so that the headers they share (Asio, Beast, Boost.JSON,
# Poco, GoogleTest) are parsed once per batch instead of once per source. A
# source that does not fit into a batch carries SKIP_UNITY_BUILD_INCLUSION.
# Off for a build that edits a few sources at a time and recompiles only those;
# the hand-run fuzz builds (VYL_FUZZ) compile every source on its own.
option(VYL_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(VYL_UNITY_BUILD_BATCH_SIZE 8 CACHE STRING "Sources per unity batch (0: a whole target at once)")
if(VYL_UNITY_BUILD AND NOT VYL_FUZZ)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VYL_UNITY_BUILD_BATCH_SIZE})
endif()

add_library(vyl_project_options INTERFACE)
target_compile_options(vyl_project_options INTERFACE -Wall -Wextra)
# GCC takes the sources a unity batch includes for headers, and a header's type
# that names a file-local one draws -Wsubobject-linkage: in a batch that is not
# a fault, each source's anonymous namespace is the batch's own.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vyl_project_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
# Keep debug and trace lines in optimised builds; each line is still formatted only
# when its logger passes the level.
target_compile_definitions(vyl_project_options INTERFACE POCO_LOG_DEBUG)
if(VYL_WARNINGS_AS_ERRORS)
  target_compile_options(vyl_project_options INTERFACE -Werror)
endif()

# Asio's per-thread cache of freed blocks, for the chunk loop's four nested coroutine frames
# (default: two). Project-wide: it sets the layout of Asio's per-thread state, on which all
# sources of a program must agree, and Asio's headers are on every target's include path.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)

if(VYL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VYL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VYL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VYL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# vyl_library(<name> LAYER <layer> [SHARED]
#             SOURCES <file>...
#             [ROOT <dir>] [HEADERS <file>...] [PRIVATE_HEADERS <file>...]
#             [INCLUDE_DIRS <dir>...]
#             [PUBLIC_DEPS <target>...] [PRIVATE_DEPS <target>...])
#
# A static library (SHARED: a shared one) of the layer <layer>
# (cmake/ProjectLayers.cmake). SOURCES,
# HEADERS and PRIVATE_HEADERS are relative to ROOT (default: the calling
# folder); a header is included by that relative path ("helper/FileHelper.h").
# HEADERS are what consumers see, through build/include/<name>; PRIVATE_HEADERS
# only the library's own sources, through build/include-private/<name>.
# A library whose public headers fill a folder of their own names that folder
# as INCLUDE_DIRS instead of listing them; those folders are build-tree paths
# only, so that an installed library can name its own.
function(vyl_library name)
  cmake_parse_arguments(ARG "SHARED" "LAYER;ROOT"
    "SOURCES;HEADERS;PRIVATE_HEADERS;PUBLIC_DEPS;PRIVATE_DEPS;INCLUDE_DIRS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vyl_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources)
  foreach(source IN LISTS ARG_SOURCES)
    if(IS_ABSOLUTE "${source}")
      list(APPEND sources ${source})
    else()
      list(APPEND sources ${ARG_ROOT}/${source})
    endif()
  endforeach()
  if(ARG_SHARED)
    add_library(${name} SHARED ${sources})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  _vyl_register_library(${name} "${ARG_LAYER}" "${ARG_ROOT}" "${ARG_HEADERS}" "${ARG_PRIVATE_HEADERS}"
    "${ARG_INCLUDE_DIRS}")
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${dir}>)
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} vyl_project_options)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
