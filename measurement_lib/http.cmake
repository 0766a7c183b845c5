# HTTP(S) client outside the controller client: the request service, the IP
# echo built on it, the TLS client context and the log masking that both
# HTTP clients use.
target_sources(measurement_control PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helper/LogMasking.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helper/TlsContextHelper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/service/RequestService.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dto/IpResponse.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/json/IpResponseJson.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/service/IpEchoService.cpp)
target_link_libraries(measurement_control PUBLIC Poco::Net Poco::NetSSL Poco::Crypto)

set(_http_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
vyl_test(LogMaskingTest
  SOURCES ${_http_tests}/LogMaskingTest.cpp
  LIBS measurement_control)
# Over real loopback sockets against the controller peer (testing/peers).
vyl_test(RequestServiceTest
  SOURCES ${_http_tests}/RequestServiceTest.cpp
  LIBS measurement_control vyl_test_peers
  TIMEOUT 120)
vyl_test(IpEchoTest
  SOURCES ${_http_tests}/IpEchoTest.cpp
  LIBS measurement_control vyl_test_peers
  TIMEOUT 120)
