# Read by ctest with the tests of a directory, after them (a TEST_INCLUDE_FILES entry that
# vyl_test_time_limit writes): sets the CTest time limit of `vyl_time_limit_tests` to
# `vyl_time_limit_seconds` times the build's factor and VYL_TEST_TIME_FACTOR, the room of the
# tests themselves (testing/support/TimeFactor.h: the same rule, 1 to 100, without it 2).
set(vyl_machine_factor 2)
if(NOT "$ENV{VYL_TEST_TIME_FACTOR}" STREQUAL "")
  set(vyl_machine_factor "$ENV{VYL_TEST_TIME_FACTOR}")
  if(NOT vyl_machine_factor MATCHES "^[0-9]?[0-9]?[0-9]$" OR vyl_machine_factor LESS 1 OR vyl_machine_factor GREATER 100)
    message(FATAL_ERROR "VYL_TEST_TIME_FACTOR takes a whole number from 1 to 100, not '${vyl_machine_factor}'")
  endif()
endif()
math(EXPR vyl_time_limit "${vyl_time_limit_seconds} * ${vyl_time_limit_build_factor} * ${vyl_machine_factor}")
if(vyl_time_limit_tests)
  set_tests_properties(${vyl_time_limit_tests} PROPERTIES TIMEOUT ${vyl_time_limit})
endif()
