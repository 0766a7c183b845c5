# Control-server client: the JSON mapping, the task-configuration JSON, the
# controller's envelopes and the request descriptions.
vyl_library(measurement_control
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/helper/BoostJsonHelper.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/json/TaskTypeName.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/json/TaskConfigurationJson.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/json/EnvelopeJson.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/BasicRequest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/MeasurementResultResponse.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/service/RequestCreationService.cpp
  INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src
  # Boost::json is public: the conversion templates of BoostJsonHelper.h and
  # EnvelopeJson.h are instantiated in the code that includes them.
  PUBLIC_DEPS measurement_framework Boost::headers Boost::json)

set(_control_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
vyl_test(JsonMappingTest
  SOURCES ${_control_tests}/JsonMappingTest.cpp
  LIBS measurement_control)
vyl_test(TaskConfigurationJsonTest
  SOURCES ${_control_tests}/TaskConfigurationJsonTest.cpp
  LIBS measurement_control)
vyl_test(EnvelopeJsonTest
  SOURCES ${_control_tests}/EnvelopeJsonTest.cpp
  LIBS measurement_control
  TIMEOUT 120)

# libFuzzer target for the parser and the task-configuration dispatcher; clang
# only. The option is shared with lib/ (declared again here so this file stands alone).
option(VYL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(VYL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage for our own conversion code; Debian's Boost.JSON is not instrumented.
  # Everything that links the instrumented library needs the sanitizer runtimes.
  target_compile_options(measurement_control PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(measurement_control INTERFACE -fsanitize=address,undefined)
  add_executable(task_configuration_fuzzer ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/TaskConfigurationFuzzer.cpp)
  target_compile_options(task_configuration_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(task_configuration_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(task_configuration_fuzzer PRIVATE measurement_control vyl_project_options)
endif()
