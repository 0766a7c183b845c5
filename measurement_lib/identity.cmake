# Agent identity (registration, verification, basic credentials) and the LMAP
# report with its JSON.
target_sources(measurement_control PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/RegistrationDtos.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/LmapReportDto.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/json/IdentityJson.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/json/ReportJson.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helper/UuidVerificationHelper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helper/BoardIdBasicAuthProvider.cpp)
# HTTPBasicCredentials; the HTTP client fragment links the rest of Poco::Net.
target_link_libraries(measurement_control PUBLIC Poco::Net)

set(_identity_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
# Over real loopback sockets against the controller peer. The run
# configuration is a plain record of the core; its source is compiled in, so
# that these tests need nothing else of measurement_lib.
vyl_test(AgentIdentityTest
  SOURCES ${_identity_tests}/AgentIdentityTest.cpp
  LIBS measurement_control vyl_test_peers
  TIMEOUT 120)
vyl_test(LmapReportTest
  SOURCES ${_identity_tests}/LmapReportTest.cpp
  LIBS measurement_control vyl_test_peers
  TIMEOUT 120)
