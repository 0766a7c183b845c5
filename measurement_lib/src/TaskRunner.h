#pragma once

#include <Poco/Runnable.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QosControlConnection.h"
#include "tasks/BaseTask.h"
#include "tasks/TaskOutcome.h"
#include "tasks/TaskResult.h"

namespace Poco {
class Logger;
}

namespace tervane::measurement_library {

class RunnerConfiguration;
class QosCallbackHelper;

// Makes an unconnected QoS control connection from host, port, TLS flag and token line.
using QosControlConnectionFactory = std::function<std::unique_ptr<QosControlConnection>(
    const std::string& host, int port, bool useTls, const std::string& tokenLine)>;

using ResultSink = std::function<void(std::unique_ptr<TaskResult>)>;

// The unit of work handed to the pool: runs one task and hands its result on.
class ConcurrentTaskWrapper : public Poco::Runnable {
public:
    ConcurrentTaskWrapper(BaseTask* task, ResultSink resultSink);
    ~ConcurrentTaskWrapper() override;

    void run() override;

    BaseTask* task;
    ResultSink resultSink;
    // Why the task's result was lost (getResult or the hand-over failed);
    // empty otherwise. Read once the pool has ended the wrapper's run.
    std::string failure;
};

// Runs the tasks of one measurement by concurrency group on the pool
// "TaskRunnerPool": groups in ascending order, the tasks of a group at the same
// time. `run` blocks the measurement thread until the run has ended; a stop from
// another thread lets running tasks finish and starts no further task.
//
// Results are handed over on pool threads under a lock of the run's own; QoS
// progress is delivered after that lock is released, so a slow progress handler
// holds up only the pool thread that delivers it. Every task type that was set
// up is torn down once the started tasks have ended, stopped run or not.
class TaskRunner {
public:
    TaskRunner();
    ~TaskRunner();

    void configure(RunnerConfiguration* configuration);
    void configure(std::vector<std::unique_ptr<BaseTask>> tasks);

    // One result per task that delivered one, in the order they came in.
    std::vector<std::unique_ptr<TaskResult>> run();

    // Starts no further task and tells every task to stop (BaseTask::cancel;
    // the speed task stops its measurement, the others run to their end).
    // Also holds when it arrives before `run` begins: the run is then set up,
    // starts nothing and cleans up.
    void stop();
    bool isStopped() const;

    void runConcurrently(std::vector<std::unique_ptr<TaskResult>>& results, QosCallbackHelper& qosCallbackHelper);
    void initializeTaskIfFirst(std::unique_ptr<BaseTask>& task);
    void tearDownTasks();
    void cleanup();

    // "TOKEN " + agent identifier + the token suffix of the run configuration.
    std::string qosControlTokenLine() const;

    // What became of each task of the last run, in the order they were
    // started (by concurrency group); complete once `run` has returned. The
    // results they point to are the ones `run` returned.
    const std::vector<TaskOutcome>& outcomes() const { return outcomes_; }

    std::vector<std::unique_ptr<BaseTask>> tasks;
    std::set<std::string> initializedTaskTypes;
    RunnerConfiguration* runnerConfiguration = nullptr;
    std::atomic<bool> running{false};

    // Makes the shared QoS control connection of a run that has QoS tests;
    // the real connection unless a test puts a stand-in here. Without a
    // factory the QoS tests run without a connection and fail as such.
    QosControlConnectionFactory connectionFactory;

private:
    static Poco::Logger& getLogger();
    std::atomic<bool> stopRequested_{false};
    std::vector<TaskOutcome> outcomes_;
    // Keeps stop's walk over the tasks apart from their sorting and replacement.
    std::mutex tasksMutex_;
};

}  // namespace tervane::measurement_library
