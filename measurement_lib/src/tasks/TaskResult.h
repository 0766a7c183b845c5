#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tervane::measurement_library {

// The common part of what every task reports. A new result has every number 0,
// every text empty and no error message.
class TaskResult {
public:
    TaskResult() = default;
    TaskResult(const TaskResult&) = default;
    TaskResult& operator=(const TaskResult&) = default;
    virtual ~TaskResult();

    uint32_t objective_id = 0;
    std::string qos_test_uid;
    uint32_t objective_concurrency_group = 0;
    std::string objective_task_type;
    std::string test_type;
    int64_t objective_timeout = 0;  // nanoseconds; not written to JSON
    std::string status;
    uint64_t start_time_ns = 0;  // monotonic clock reading, not wall-clock time
    uint64_t duration_ns = 0;
    std::optional<std::string> error_message;
};

}  // namespace tervane::measurement_library
