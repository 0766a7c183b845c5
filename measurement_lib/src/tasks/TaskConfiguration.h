#pragma once

#include <cstdint>
#include <string>

namespace tervane::measurement_library {

// What one task measures. Made for one run and kept alive by the run's control
// document; tasks hold a plain pointer to it.
class TaskConfiguration {
public:
    explicit TaskConfiguration(std::string qostest);
    virtual ~TaskConfiguration();

    uint32_t concurrency_group = 0;
    std::string qostest;
    std::string qos_test_uid;
    std::string timeout = "10000000000";  // nanoseconds, as decimal text
    std::string host;
    std::string server_port = "443";
    std::string server_addr;
    // Given to every QoS objective by the executor; never part of the JSON.
    std::string agent_uuid;
};

}  // namespace tervane::measurement_library
