#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tervane::measurement_library {

// What one task measures. A run works on its own copies of the configurations
// its control document carries; tasks hold a plain pointer to them.
class TaskConfiguration {
public:
    explicit TaskConfiguration(std::string qostest);
    virtual ~TaskConfiguration();

    // A copy of the same dynamic type. Every class derived from this one
    // overrides it; the base's own throws std::logic_error when it is reached
    // for a derived object, rather than slicing it.
    virtual std::unique_ptr<TaskConfiguration> clone() const;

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
