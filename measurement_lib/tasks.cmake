# The task classes of the engine tasks and the QoS tests.
vyl_library(measurement_tasks
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tasks/CommandLineTask.cpp
  INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src
  PUBLIC_DEPS measurement_control measurement_framework)

set(_tasks_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
vyl_test(CommandLineTaskTest
  SOURCES ${_tasks_tests}/CommandLineTaskTest.cpp
  LIBS measurement_tasks
  TIMEOUT 60)
