# Warnings and sanitizers for every target of the project.
option(VYL_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(VYL_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (address+undefined) or 'thread'")
set_property(CACHE VYL_SANITIZE PROPERTY STRINGS "" address thread)

add_library(vyl_project_options INTERFACE)
target_compile_options(vyl_project_options INTERFACE -Wall -Wextra)
# Keep debug and trace lines in optimised builds; each line is still formatted only
# when its logger passes the level.
target_compile_definitions(vyl_project_options INTERFACE POCO_LOG_DEBUG)
if(VYL_WARNINGS_AS_ERRORS)
  target_compile_options(vyl_project_options INTERFACE -Werror)
endif()

if(VYL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VYL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VYL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VYL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# vyl_library(<name> SOURCES ... PUBLIC_DEPS ... PRIVATE_DEPS ... INCLUDE_DIRS ...)
function(vyl_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;INCLUDE_DIRS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} vyl_project_options)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
