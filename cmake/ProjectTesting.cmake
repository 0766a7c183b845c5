# BUILD_TESTING (the switch CTest's module offers, under the same name): OFF builds the
# libraries and programs alone, without GoogleTest. Test code goes inside if(BUILD_TESTING).
option(BUILD_TESTING "Build the tests (GoogleTest)" ON)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()

# The test programs' own code (and the loopback peers and helpers they link) is
# compiled with VYL_TEST_OPTIMIZATION instead of the build type's -O2: GoogleTest's
# macros make large functions that are slow to compile at -O2, and the tests spend
# their time in the project's libraries, which keep the build type's flags. Debug
# information stays whole. Empty: the build type's.
set(VYL_TEST_OPTIMIZATION "-Og" CACHE STRING
  "Optimisation of the test code in RelWithDebInfo builds (empty: the build type's)")
add_library(vyl_test_options INTERFACE)
if(VYL_TEST_OPTIMIZATION)
  target_compile_options(vyl_test_options INTERFACE $<$<CONFIG:RelWithDebInfo>:${VYL_TEST_OPTIMIZATION}>)
endif()

# vyl_test_time_limit(<test>... SECONDS <seconds>) or vyl_test_time_limit(LIST <variable> SECONDS <seconds>)
# The CTest time limit of these tests (or of those that ctest finds in <variable> when it reads
# them: gtest_discover_tests's list): <seconds> times the room the tests' own waits get, the
# build's factor (a sanitizer build runs several times slower) times VYL_TEST_TIME_FACTOR as
# ctest finds it in its environment (testing/support/TimeFactor.h, cmake/TestTimeLimit.cmake).
function(vyl_test_time_limit)
  cmake_parse_arguments(ARG "" "LIST;SECONDS" "" ${ARGN})
  set(build_factor 1)
  if(VYL_SANITIZE STREQUAL "address")
    set(build_factor 3)
  elseif(VYL_SANITIZE STREQUAL "thread")
    set(build_factor 10)
  endif()
  if(ARG_LIST)
    set(tests "\${${ARG_LIST}}")
    set(file_name ${ARG_LIST})
  else()
    list(JOIN ARG_UNPARSED_ARGUMENTS " " tests)
    list(GET ARG_UNPARSED_ARGUMENTS 0 file_name)
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${file_name}_time_limit.cmake)
  file(WRITE ${script}
    "set(vyl_time_limit_tests ${tests})\n"
    "set(vyl_time_limit_seconds ${ARG_SECONDS})\n"
    "set(vyl_time_limit_build_factor ${build_factor})\n"
    "include(\"${PROJECT_SOURCE_DIR}/cmake/TestTimeLimit.cmake\")\n")
  # Read after the tests themselves. ctest reads a directory's include files before its add_test
  # lines, and its subdirectories after them: a list (gtest_discover_tests's, whose own include
  # file comes first) is handled in this directory, named tests in testing/time-limits, the
  # last directory of all.
  if(ARG_LIST)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  else()
    set_property(GLOBAL APPEND PROPERTY VYL_TEST_TIME_LIMIT_FILES ${script})
  endif()
endfunction()

# vyl_test(<name> SOURCES ... LIBS ... [TIMEOUT seconds] [LABELS ...])
# One GoogleTest executable; every test case becomes a CTest test with a time limit
# (TIMEOUT, 60 when not given, grown as vyl_test_time_limit says).
function(vyl_test name)
  if(NOT BUILD_TESTING)
    message(FATAL_ERROR "vyl_test(${name}): put it inside if(BUILD_TESTING)")
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main vyl_project_options vyl_test_options)
  # Shared test support: support/RecordingChannel.h, support/TempDir.h, ...
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  vyl_test_time_limit(LIST ${name}_TESTS SECONDS ${ARG_TIMEOUT})
endfunction()

# vyl_readme_recipe(<name> README <file> RECIPE <recipe> [IN_NETNS] [EXPECT <regex>...])
# A test that runs the ```sh block after "<!-- recipe: <recipe> -->" of README as a user pastes it
# into a shell, as one block, against the programs of this build (testing/readme/run_recipe.py),
# and passes when it ends with 0 and its output matches every EXPECT. What the block leaves
# running is ended with it. IN_NETNS: in a network namespace of the test's own, so that fixed
# ports meet nothing else (skipped where none can be made).
function(vyl_readme_recipe name)
  if(NOT BUILD_TESTING)
    message(FATAL_ERROR "vyl_readme_recipe(${name}): put it inside if(BUILD_TESTING)")
  endif()
  cmake_parse_arguments(ARG "IN_NETNS" "README;RECIPE" "EXPECT" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(arguments ${ARG_README} ${ARG_RECIPE} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} --timeout 150)
  if(ARG_IN_NETNS)
    list(APPEND arguments --netns)
  endif()
  foreach(pattern IN LISTS ARG_EXPECT)
    list(APPEND arguments --expect ${pattern})
  endforeach()
  add_test(NAME ${name} COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/testing/readme/run_recipe.py ${arguments})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  vyl_test_time_limit(${name} SECONDS 180)
endfunction()
