#include "TaskRunner.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/ThreadPool.h>

#include <algorithm>

#include "RunnerConfiguration.h"
#include "helper/ProbeHelper.h"
#include "helper/QosCallbackHelper.h"
#include "helper/SentryHelper.h"
#include "helper/TemporaryFileHelper.h"
#include "service/VylNetworkCollector.h"

namespace tervane::measurement_library {

namespace {

Poco::Logger& wrapperLogger() {
    static Poco::Logger& logger = Poco::Logger::get("ConcurrentTaskWrapper");
    return logger;
}

uint32_t groupOf(const BaseTask& task) { return task.configuration ? task.configuration->concurrency_group : 0; }

// Logs a failure of one task's preparation, start or hand-over.
void logTaskFailure(Poco::Logger& logger, const std::string& taskName, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        poco_error_f2(logger, "test failed for task: %s\n%s", taskName, std::string(e.what()));
        SentryHelper::captureException(e);
    } catch (...) {
        poco_error_f1(logger, "test failed for task: %s\nnon exception thrown during test execution", taskName);
    }
}

std::string textOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "non exception thrown during test execution";
    }
}

}  // namespace

ConcurrentTaskWrapper::ConcurrentTaskWrapper(BaseTask* task, ResultSink resultSink)
    : task(task), resultSink(std::move(resultSink)) {}

ConcurrentTaskWrapper::~ConcurrentTaskWrapper() = default;

void ConcurrentTaskWrapper::run() {
    try {
        task->runTask();
        auto result = task->getResult();
        resultSink(std::move(result));
    } catch (...) {
        logTaskFailure(wrapperLogger(), task->name(), std::current_exception());
        failure = "its result was lost: " + textOf(std::current_exception());
    }
}

TaskRunner::TaskRunner()
    : connectionFactory([](const std::string& host, int port, bool useTls, const std::string& tokenLine) {
          return std::make_unique<QosControlConnection>(host, port, useTls, tokenLine);
      }) {}

TaskRunner::~TaskRunner() = default;

Poco::Logger& TaskRunner::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("TaskRunner");
    return logger;
}

void TaskRunner::configure(RunnerConfiguration* configuration) { runnerConfiguration = configuration; }

void TaskRunner::configure(std::vector<std::unique_ptr<BaseTask>> newTasks) {
    std::lock_guard lock(tasksMutex_);
    tasks = std::move(newTasks);
}

void TaskRunner::stop() {
    stopRequested_ = true;
    running = false;
    std::lock_guard lock(tasksMutex_);
    for (auto& task : tasks) {
        task->cancel();
    }
}

bool TaskRunner::isStopped() const { return stopRequested_; }

std::string TaskRunner::qosControlTokenLine() const {
    std::string line = "TOKEN ";
    if (runnerConfiguration != nullptr) {
        line += runnerConfiguration->agentUuid + runnerConfiguration->qosControlTokenSuffix;
    }
    return line;
}

std::vector<std::unique_ptr<TaskResult>> TaskRunner::run() {
    auto& logger = getLogger();
    poco_information(logger, "Starting run");
    // A stop that came in while the run was being set up must not be lost.
    running = !stopRequested_;
    std::vector<std::unique_ptr<TaskResult>> results;
    QosCallbackHelper qosCallbackHelper;
    poco_debug(logger, "Running measurements concurrently");
    runConcurrently(results, qosCallbackHelper);
    poco_information(logger, "TestRunner run finished");
    cleanup();
    running = false;
    return results;
}

void TaskRunner::runConcurrently(std::vector<std::unique_ptr<TaskResult>>& results,
                                 QosCallbackHelper& qosCallbackHelper) {
    auto& logger = getLogger();
    poco_debug(logger, "Sorting tasks by concurrency group for concurrent execution");
    {
        std::lock_guard lock(tasksMutex_);
        std::sort(tasks.begin(), tasks.end(),
                  [](const std::unique_ptr<BaseTask>& a, const std::unique_ptr<BaseTask>& b) {
                      return groupOf(*a) < groupOf(*b);
                  });
    }

    const std::string agentUuid = runnerConfiguration != nullptr ? runnerConfiguration->agentUuid : "";
    poco_debug_f1(logger, "Running with Agent UUID: %s", agentUuid.empty() ? std::string("-") : agentUuid);

    const std::string tokenLine = qosControlTokenLine();
    bool needsConnection = false;
    for (const auto& task : tasks) {
        needsConnection = task->hasControlServerConnection() || needsConnection;
        qosCallbackHelper.registerTest(task->name());
    }
    std::unique_ptr<QosControlConnection> connection;
    if (needsConnection && connectionFactory && runnerConfiguration != nullptr) {
        connection = connectionFactory(runnerConfiguration->qosServerHost, runnerConfiguration->qosServerPort,
                                       runnerConfiguration->qosServerEncryption, tokenLine);
    }

    Poco::ThreadPool pool("TaskRunnerPool", 20, 256, 30);
    qosCallbackHelper.logProgressUpdate();
    auto collector = std::make_unique<VylNetworkCollector>();
    poco_information_f1(logger, "#tasks: %s", std::to_string(tasks.size()));

    // One outcome per task, in the sorted order; a task's result is noted in
    // its own entry, which no other thread touches.
    outcomes_.clear();
    for (const auto& task : tasks) {
        TaskOutcome outcome;
        outcome.taskName = task->name();
        outcome.qosTestUid = task->getQosTestUid();
        outcome.concurrencyGroup = groupOf(*task);
        outcomes_.push_back(std::move(outcome));
    }

    // Every result goes through here on a pool thread; the run's list is only
    // read by the measurement thread after every started task has ended. A
    // result is counted for QoS progress under the name of the task that
    // produced it: its own objective_task_type may be spelled apart from that
    // name ("MKIT_DASH" from task "TASK_MKIT_DASH"), and counting by it would
    // keep the run's progress below 1. The progress goes out without the
    // list's lock: the handler may take its time.
    std::mutex resultsMutex;
    auto deliver = [this, &results, &resultsMutex, &qosCallbackHelper](std::size_t index, const std::string& taskName,
                                                                       std::unique_ptr<TaskResult> result) {
        if (!result) {
            return;
        }
        qosCallbackHelper.qosResultIn(taskName);
        std::lock_guard lock(resultsMutex);
        outcomes_[index].result = result.get();
        results.push_back(std::move(result));
    };

    std::vector<std::unique_ptr<ConcurrentTaskWrapper>> wrappers;
    std::vector<ConcurrentTaskWrapper*> wrapperOf(tasks.size(), nullptr);
    uint32_t currentGroup = 0;
    bool stopped = false;
    for (std::size_t index = 0; index < tasks.size(); ++index) {
        auto& task = tasks[index];
        if (groupOf(*task) != currentGroup) {
            pool.joinAll();
            currentGroup = groupOf(*task);
            poco_information_f2(logger, "starting tasks w/concurrency: %s, needs qos service: %s",
                                std::to_string(currentGroup),
                                std::string(task->hasControlServerConnection() ? "yes" : "no"));
        }
        // Checked after the wait for the previous group, so that a stop that came
        // while it ran starts nothing of the next one.
        if (!running) {
            poco_information(logger, "taskRunner is stopped, returning empty result");
            stopped = true;
            break;
        }
        try {
            initializeTaskIfFirst(task);
            if (connection && task->hasControlServerConnection()) {
                if (!connection->hasSocket()) {
                    connection->connect();
                }
                task->controlConnection = connection.get();
            }
            qosCallbackHelper.qosTypeStarted(task->name());
            collector->onNewTask(task->name());
            auto wrapper = std::make_unique<ConcurrentTaskWrapper>(
                task.get(), [&deliver, index, taskName = task->name()](std::unique_ptr<TaskResult> result) {
                    deliver(index, taskName, std::move(result));
                });
            pool.start(*wrapper);
            outcomes_[index].started = true;
            wrapperOf[index] = wrapper.get();
            wrappers.push_back(std::move(wrapper));
        } catch (...) {
            logTaskFailure(logger, task->name(), std::current_exception());
            outcomes_[index].failure = "not started: " + textOf(std::current_exception());
        }
    }

    if (stopped) {
        // Nothing may be released while a started task still uses it.
        pool.joinAll();
        // What a task type set up for the tasks that did run is released all the same.
        tearDownTasks();
    } else {
        poco_information_f1(logger, "waiting for last tasks w/concurrency: %s", std::to_string(currentGroup));
        pool.joinAll();
        tearDownTasks();
        collector->onMeasurementStopped(results);
    }
    // Every started task has ended: what became of each can be told.
    for (std::size_t index = 0; index < tasks.size(); ++index) {
        TaskOutcome& outcome = outcomes_[index];
        if (!outcome.started) {
            if (outcome.failure.empty()) outcome.failure = "not started: the measurement was stopped";
            continue;
        }
        outcome.status = tasks[index]->status;
        outcome.failure = tasks[index]->failure;
        const std::string& lost = wrapperOf[index]->failure;
        if (!lost.empty()) {
            outcome.failure = outcome.failure.empty() ? lost : outcome.failure + "; " + lost;
        } else if (outcome.result == nullptr && outcome.failure.empty()) {
            outcome.failure = "gave no result";
        }
    }
    wrappers.clear();
    collector.reset();
    pool.stopAll();
    connection.reset();
}

void TaskRunner::initializeTaskIfFirst(std::unique_ptr<BaseTask>& task) {
    const std::string name = task->name();
    if (initializedTaskTypes.count(name)) {
        return;
    }
    initializedTaskTypes.insert(name);
    try {
        task->initializeTaskType();
    } catch (const std::exception& e) {
        poco_error_f2(getLogger(), "error in initializeTaskType of task: %s\n%s", name, std::string(e.what()));
    }
}

void TaskRunner::tearDownTasks() {
    for (auto& task : tasks) {
        const std::string name = task->name();
        if (!initializedTaskTypes.erase(name)) {
            continue;
        }
        try {
            task->tearDownTaskType();
        } catch (const std::exception& e) {
            poco_error_f2(getLogger(), "error in tearDownTaskType of task: %s\n%s", name, std::string(e.what()));
        }
    }
}

void TaskRunner::cleanup() {
    auto& logger = getLogger();
    poco_information(logger, "Cleaning up after running tasks");
    ProbeHelper::killAllExternalPrograms();

    // Only what this process created for its runs is removed.
    struct Kind {
        const char* prefix;
        const char* countLine;
        const char* doneLine;
        const char* failedLine;
    };
    const Kind kinds[] = {
        {".org.chromium.", "cleaning up %s /tmp/.org.chromium.Chromium.* files",
         "successfully deleted /tmp/.org.chromium.* files, remaining: %s",
         "Could not delete /tmp/.org.chromium.Chromium.* files"},
        {"ooniengine", "cleaning up %s /tmp/ooniengine.* files",
         "successfully deleted /tmp/ooniengine* files, remaining: %s", "Could not delete /tmp/ooniengine* files"},
        {"", "cleaning up %s temporary files of this run", "successfully deleted temporary files, remaining: %s",
         "Could not delete temporary files"},
    };
    for (const auto& kind : kinds) {
        const std::string prefix = kind.prefix;
        auto matches = [&prefix](const std::filesystem::path& p) {
            return p.filename().string().rfind(prefix, 0) == 0;
        };
        const auto registered = TemporaryFileHelper::registeredPaths();
        const auto count = std::count_if(registered.begin(), registered.end(), matches);
        if (count == 0) {
            continue;
        }
        poco_information_f1(logger, kind.countLine, std::to_string(count));
        const auto failed = TemporaryFileHelper::removeRegistered(matches);
        if (failed.empty()) {
            poco_information_f1(logger, kind.doneLine, std::to_string(failed.size()));
        } else {
            poco_warning(logger, kind.failedLine);
        }
    }
}

}  // namespace tervane::measurement_library
