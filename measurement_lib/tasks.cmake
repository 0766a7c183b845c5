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

# ---- QoS test units without sockets: RTP parser and statistics, SIP messages.
# The RTP parser reads through our byte stream (platform/kaitai).
target_sources(measurement_tasks PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tasks/rtp_packet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tasks/RtpPayloadType.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tasks/RtpUtil.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tasks/SipTask.cpp)
target_link_libraries(measurement_tasks PUBLIC measurement_platform_kaitai)
vyl_test(RtpPacketTest SOURCES ${_tasks_tests}/RtpPacketTest.cpp LIBS measurement_tasks)
vyl_test(RtpUtilTest SOURCES ${_tasks_tests}/RtpUtilTest.cpp LIBS measurement_tasks)
vyl_test(SipMessageTest SOURCES ${_tasks_tests}/SipMessageTest.cpp LIBS measurement_tasks)

# libFuzzer targets of the RTP parser (with the statistics over the packets it
# reads) and of the SIP answer parser; clang only, run by hand (fuzz/README.md).
option(VYL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(VYL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(_instrumented measurement_tasks measurement_platform_kaitai)
    target_compile_options(${_instrumented} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    target_link_options(${_instrumented} INTERFACE -fsanitize=address,undefined)
  endforeach()
  add_executable(rtp_packet_fuzzer ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/RtpPacketFuzzer.cpp)
  add_executable(sip_response_fuzzer ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/SipResponseFuzzer.cpp)
  foreach(_fuzzer rtp_packet_fuzzer sip_response_fuzzer)
    target_compile_options(${_fuzzer} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${_fuzzer} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${_fuzzer} PRIVATE measurement_tasks vyl_project_options)
  endforeach()
endif()
# ---- end of the QoS test units without sockets.
