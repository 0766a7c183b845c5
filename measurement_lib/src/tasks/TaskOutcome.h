#pragma once

#include <cstdint>
#include <string>

#include "tasks/BaseTask.h"

namespace tervane::measurement_library {

class TaskResult;

// What became of one task of a run, as the runner saw it: whether it was
// started, how it ended and why, and the result it kept of it.
struct TaskOutcome {
    // The task type's name ("NATIVE_VYL", "CMD", "TCP", ...) and, for a QoS
    // objective, its uid.
    std::string taskName;
    std::string qosTestUid;
    uint32_t concurrencyGroup = 0;
    // Handed to the pool; false when the run was stopped before its turn or
    // its start failed.
    bool started = false;
    int32_t status = TASK_STATUS_NOT_RUN;
    // Why it did not finish or gave no result; empty when it finished.
    std::string failure;
    // The result the runner kept, or null. Owned by the run: valid only as
    // long as the run's results are (see RunnerConfiguration::onTaskOutcomes).
    const TaskResult* result = nullptr;

    bool finished() const { return status == TASK_STATUS_OK && result != nullptr; }
};

}  // namespace tervane::measurement_library
