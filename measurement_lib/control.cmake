# Control-server client: the JSON mapping, the task-configuration JSON, the
# controller's envelopes and the request descriptions, the LMAP control
# document with its key translation, and the controller and collector client.
vyl_library(measurement_control
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/helper/BoostJsonHelper.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/json/TaskTypeName.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/json/TaskConfigurationJson.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/json/EnvelopeJson.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/BasicRequest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/MeasurementResultResponse.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/service/RequestCreationService.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/JsonMorpher.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/MeasurementTypeParameters.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/LmapControlDto.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/json/LmapControlJson.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/service/RequestProcessorService.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/service/HttpConnectionService.cpp
  INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src
  # Boost::json is public: the conversion templates of BoostJsonHelper.h and
  # EnvelopeJson.h are instantiated in the code that includes them.
  PUBLIC_DEPS measurement_framework Boost::headers Boost::json Poco::Net Poco::NetSSL Poco::Crypto)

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
vyl_test(LmapControlJsonTest
  SOURCES ${_control_tests}/LmapControlJsonTest.cpp
  LIBS measurement_control
  TIMEOUT 120)
vyl_test(LmapKeyTranslationTest
  SOURCES ${_control_tests}/LmapKeyTranslationTest.cpp
  LIBS measurement_control)
# The request builder reads the run configuration, which lives in the core.
vyl_test(LmapControlRequestTest
  SOURCES ${_control_tests}/LmapControlRequestTest.cpp
  LIBS measurement_lib
  TIMEOUT 120)
# Over real loopback sockets against the controller peer (testing/peers).
vyl_test(HttpConnectionServiceTest
  SOURCES ${_control_tests}/HttpConnectionServiceTest.cpp
  LIBS measurement_control vyl_test_peers
  TIMEOUT 180)
target_compile_definitions(HttpConnectionServiceTest PRIVATE
  VYL_FIXTURE_DIR="${PROJECT_SOURCE_DIR}/testing/fixtures")
target_compile_definitions(LmapControlJsonTest PRIVATE
  VYL_FIXTURE_DIR="${PROJECT_SOURCE_DIR}/testing/fixtures")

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

# Task-result JSON, the speed sub-result and the older Java client's parameter
# text, with their tests.
target_sources(measurement_control PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/json/TaskResultJson.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/json/SpeedResultJson.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/json/JavaTaskConfigurationJson.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/SubMeasurementResultDtos.cpp)
vyl_test(TaskResultJsonTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/TaskResultJsonTest.cpp
  LIBS measurement_control)
vyl_test(SpeedResultJsonTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SpeedResultJsonTest.cpp
  LIBS measurement_control)
vyl_test(JavaParameterStringTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/JavaParameterStringTest.cpp
  LIBS measurement_control
  TIMEOUT 60)

# The user interface's start request and the run configuration, which owns the
# control document.
target_sources(measurement_control PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/json/StartParametersJson.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/RunnerConfiguration.cpp)
vyl_test(StartParametersJsonTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/StartParametersJsonTest.cpp
  LIBS measurement_control)
