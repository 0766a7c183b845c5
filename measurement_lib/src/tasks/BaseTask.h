#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tasks/CustomTask.h"
#include "tasks/TaskConfiguration.h"
#include "tasks/TaskException.h"
#include "tasks/TaskResult.h"

namespace Poco {
class Logger;
}

namespace tervane::measurement_library {

class QosControlConnection;

// Task status values; written as texts by taskStatusText.
enum : int32_t {
    TASK_STATUS_OK = 0,
    TASK_STATUS_ERROR = 1,
    TASK_STATUS_TIMEOUT = 2,
    TASK_STATUS_NOT_RUN = 3,
};

// "OK", "ERROR", "TIMEOUT", or "UNKNOWN" for any other value.
const char* taskStatusText(int32_t status);

// Base of every task. A task is run once, by runTask on one pool thread of the
// runner, which then asks it for its result on the same thread. Failures of the
// task's own work never leave runTask; they become the task's status.
class BaseTask : public CustomTask {
public:
    explicit BaseTask(const std::string& name);
    ~BaseTask() override;

    // Runs the task on the calling thread and sets status, startTime and durationNs.
    void runTask() override;

    // Stores the (non-owning) configuration pointer.
    virtual void configure(TaskConfiguration* configuration);

    // The task type's measurement; reports failure by throwing TaskTimeoutException,
    // TaskException or any std::exception, or by setting status itself.
    virtual void doRunTask() = 0;

    // Called once per task type before its first task starts / after the run.
    virtual void initializeTaskType();
    virtual void tearDownTaskType();

    // Null when the task has nothing to report.
    virtual std::unique_ptr<TaskResult> getResult() = 0;

    // True for the tasks that speak to the QoS control server.
    virtual bool hasControlServerConnection() const;

    // Fills the common members of `result`; lets parse errors of the uid and the
    // time-out (std::invalid_argument, std::out_of_range) escape.
    void fillBaseResult(TaskResult* result) const;

    std::string getQosTestUid() const;

    // Shared QoS control connection, set by the runner before the task starts.
    QosControlConnection* controlConnection = nullptr;
    int32_t status = TASK_STATUS_NOT_RUN;
    // Why the task did not finish, in words for its user ("timed out after 10 s",
    // the text of the failure it raised, or what the task noted itself); empty
    // while it has not run and when it finished. Set by runTask.
    std::string failure;
    std::chrono::steady_clock::time_point startTime{};
    int64_t durationNs = 0;
    TaskConfiguration* configuration = nullptr;

protected:
    static Poco::Logger& getLogger();

    // Keeps a cause more telling than the exception the task then raises
    // ("Error during measurement"); the first one noted wins.
    void noteFailure(const std::string& cause);

    // "timed out after 10 s", from the configuration's time-out.
    std::string timedOutText() const;
};

}  // namespace tervane::measurement_library
