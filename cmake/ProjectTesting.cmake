include(GoogleTest)

# vyl_test(<name> SOURCES ... LIBS ... [TIMEOUT seconds] [LABELS ...])
# One GoogleTest executable; every test case becomes a CTest test with a time limit.
function(vyl_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main vyl_project_options)
  # Shared test support: support/RecordingChannel.h, support/TempDir.h, ...
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
