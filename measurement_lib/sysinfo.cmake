# System and network information: the sampler, the network helpers and the
# speed-task network collector, on the Linux stand-ins of platform/system.
# The probe services sit with the task framework, since the control-server
# client reads the application information; the collector belongs to the core.
target_sources(measurement_framework PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helper/MacOSSystemHelper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helper/NetworkHelper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/service/system/MacOSSystemInformationService.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/service/SystemInformationService.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/service/SysInfoCollector.cpp)
target_link_libraries(measurement_framework
  PUBLIC Poco::Net
  PRIVATE measurement_platform_system)
target_sources(measurement_lib PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/service/VylNetworkCollector.cpp)

set(_sysinfo_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
# The tests build fake /proc and /sys trees and steer the stand-ins at them.
vyl_test(SystemInformationTest
  SOURCES ${_sysinfo_tests}/SystemInformationTest.cpp
  LIBS measurement_lib measurement_platform_system
  TIMEOUT 60)
vyl_test(NetworkInformationTest
  SOURCES ${_sysinfo_tests}/NetworkInformationTest.cpp
  LIBS measurement_lib measurement_platform_system
  TIMEOUT 60)
vyl_test(VylNetworkCollectorTest
  SOURCES ${_sysinfo_tests}/VylNetworkCollectorTest.cpp
  LIBS measurement_lib measurement_platform_system
  TIMEOUT 60)

# Sampler cost at a 1 s period, run by hand under /usr/bin/time; never part of the tests.
option(VYL_BENCH "Build the hand-run benchmarks under bench/" OFF)
if(VYL_BENCH)
  add_executable(sampler_cost ${CMAKE_CURRENT_SOURCE_DIR}/../bench/sampler_cost.cpp)
  target_link_libraries(sampler_cost PRIVATE measurement_lib measurement_platform_system vyl_project_options)
endif()
