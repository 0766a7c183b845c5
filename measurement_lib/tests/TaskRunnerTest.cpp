#include <Poco/Thread.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "RunnerConfiguration.h"
#include "TaskRunner.h"
#include "helper/TemporaryFileHelper.h"
#include "service/Log.h"
#include "support/Eventually.h"
#include "support/FakeTask.h"
#include "support/RecordingChannel.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::eventually;
using tervane::testing::FakeTask;
using tervane::testing::ResultlessTask;
using tervane::testing::scaled;
using tervane::testing::ScopedLogCapture;

namespace {

// Lets a test wait until N tasks are inside their work at the same time.
class Rendezvous {
public:
    explicit Rendezvous(int expected) : expected_(expected) {}
    bool arriveAndWait(std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        return cv_.wait_for(lock, scaled(limit), [&] { return arrived_ >= expected_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
    int expected_;
};

// Records what happened, in order, across threads.
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    int indexOf(const std::string& entry) const {
        auto all = entries();
        auto it = std::find(all.begin(), all.end(), entry);
        return it == all.end() ? -1 : static_cast<int>(it - all.begin());
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Stands in for the QoS control connection: counts the connection attempts
// and never touches the network.
class RecordingConnection : public QosControlConnection {
public:
    RecordingConnection() : QosControlConnection("127.0.0.1", 0, false, "TOKEN ") {}
    bool connect() override {
        ++connects;
        socket = true;
        return true;
    }
    bool hasSocket() const override { return socket; }
    std::atomic<int> connects{0};
    bool socket = false;
};

// Owns the configurations and tasks of one run.
class RunFixture : public ::testing::Test {
protected:
    FakeTask& add(const std::string& name, uint32_t group, const std::string& uid, FakeTask::Work work = {},
                  bool qos = false, const std::string& qostest = "") {
        auto configuration = std::make_unique<TaskConfiguration>(qostest.empty() ? name : qostest);
        configuration->concurrency_group = group;
        configuration->qos_test_uid = uid;
        auto task = std::make_unique<FakeTask>(name, std::move(work), qos);
        task->configure(configuration.get());
        auto& ref = *task;
        configurations.push_back(std::move(configuration));
        pending.push_back(std::move(task));
        return ref;
    }

    std::vector<std::unique_ptr<TaskResult>> runAll() {
        runner.configure(&runnerConfiguration);
        runner.configure(std::move(pending));
        return runner.run();
    }

    static std::vector<std::string> uids(const std::vector<std::unique_ptr<TaskResult>>& results) {
        std::vector<std::string> out;
        for (const auto& r : results) out.push_back(r->qos_test_uid);
        return out;
    }

    RunnerConfiguration runnerConfiguration;
    std::vector<std::unique_ptr<TaskConfiguration>> configurations;
    std::vector<std::unique_ptr<BaseTask>> pending;
    TaskRunner runner;
    Journal journal;
};

TEST_F(RunFixture, GroupsRunInOrderAndTasksOfAGroupTogetherOnThePool) {
    ScopedLogCapture log("TaskRunner");
    Rendezvous group50(3);
    std::atomic<int> together{0};
    std::atomic<int> onPool{0};
    auto record = [&](const std::string& id) {
        return [&, id](FakeTask&) {
            journal.add("start " + id);
            if (Poco::Thread::current() && Poco::Thread::current()->getName().rfind("TaskRunnerPool", 0) == 0) ++onPool;
            if (id.rfind("50-", 0) == 0 && group50.arriveAndWait()) ++together;
            std::this_thread::sleep_for(5ms);
            journal.add("end " + id);
        };
    };
    add("B", 250, "5", record("250-a"));
    add("A", 50, "2", record("50-a"));
    add("A", 0, "1", record("0-a"));
    add("C", 50, "3", record("50-b"));
    add("A", 50, "4", record("50-c"));
    add("Z", 4294967295u, "6", record("max"));

    auto results = runAll();
    EXPECT_EQ(results.size(), 6u);
    EXPECT_EQ(together.load(), 3) << "the three group-50 tasks must run at the same time";
    EXPECT_EQ(onPool.load(), 6);
    for (const char* id : {"50-a", "50-b", "50-c"}) {
        EXPECT_LT(journal.indexOf("end 0-a"), journal.indexOf(std::string("start ") + id));
        EXPECT_LT(journal.indexOf(std::string("end ") + id), journal.indexOf("start 250-a"));
    }
    EXPECT_LT(journal.indexOf("end 250-a"), journal.indexOf("start max"));
    EXPECT_TRUE(log->contains("starting tasks w/concurrency: 50, needs qos service: no"));
    EXPECT_TRUE(log->contains("starting tasks w/concurrency: 250, needs qos service: no"));
    EXPECT_TRUE(log->contains("starting tasks w/concurrency: 4294967295, needs qos service: no"));
    EXPECT_FALSE(log->containsSubstring("starting tasks w/concurrency: 0,"));
    EXPECT_TRUE(log->contains("#tasks: 6"));
    EXPECT_TRUE(log->contains("waiting for last tasks w/concurrency: 4294967295"));
}

TEST_F(RunFixture, ResultsComeInCompletionOrder) {
    add("T", 0, "60", [](FakeTask&) { std::this_thread::sleep_for(120ms); });
    add("T", 0, "10", [](FakeTask&) { std::this_thread::sleep_for(10ms); });
    add("T", 0, "30", [](FakeTask&) { std::this_thread::sleep_for(60ms); });
    auto results = runAll();
    EXPECT_EQ(uids(results), (std::vector<std::string>{"10", "30", "60"}));
}

class FailingResultTask : public FakeTask {
public:
    FailingResultTask() : FakeTask("TCP") {}
    std::unique_ptr<TaskResult> getResult() override { throw TaskException("result broke"); }
};

TEST_F(RunFixture, FailureOutsideTheTaskWorkCostsOnlyThatResult) {
    ScopedLogCapture log("ConcurrentTaskWrapper");
    ScopedLogCapture sentry("SentryHelper");
    add("OK", 0, "1");
    add("BADUID", 0, "not-a-number");  // fillBaseResult throws std::invalid_argument
    auto configuration = std::make_unique<TaskConfiguration>("TCP");
    auto failing = std::make_unique<FailingResultTask>();
    failing->configure(configuration.get());
    configurations.push_back(std::move(configuration));
    pending.push_back(std::move(failing));

    auto results = runAll();
    EXPECT_EQ(uids(results), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(log->contains("test failed for task: TCP\nresult broke"));
    EXPECT_TRUE(log->containsSubstring("test failed for task: BADUID\n"));
    EXPECT_TRUE(sentry->containsSubstring("'result broke'"));
}

class TypeHookTask : public FakeTask {
public:
    TypeHookTask(const std::string& uid, Journal& journal, std::function<void()> alsoOnRun = {})
        : FakeTask("DNS"), uid_(uid), journal_(journal), alsoOnRun_(std::move(alsoOnRun)) {}
    void initializeTaskType() override { journal_.add("init " + uid_); }
    void tearDownTaskType() override { journal_.add("teardown " + uid_); }
    void doRunTask() override {
        journal_.add("run " + uid_);
        if (alsoOnRun_) alsoOnRun_();
    }

private:
    std::string uid_;
    Journal& journal_;
    std::function<void()> alsoOnRun_;
};

TEST_F(RunFixture, TypeSetUpOnceBeforeFirstAndTearDownOnceAfterAll) {
    for (auto [group, uid] : {std::pair{250u, "b"}, std::pair{0u, "a"}}) {
        auto configuration = std::make_unique<TaskConfiguration>("DNS");
        configuration->concurrency_group = group;
        configuration->qos_test_uid = "1";
        auto task = std::make_unique<TypeHookTask>(uid, journal);
        task->configure(configuration.get());
        configurations.push_back(std::move(configuration));
        pending.push_back(std::move(task));
    }
    runAll();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"init a", "run a", "run b", "teardown a"}));
    EXPECT_TRUE(runner.initializedTaskTypes.empty());
}

TEST_F(RunFixture, AStoppedRunStillTearsDownTheTypesItSetUp) {
    auto addDns = [&](uint32_t group, const char* uid, std::function<void()> alsoOnRun) {
        auto configuration = std::make_unique<TaskConfiguration>("DNS");
        configuration->concurrency_group = group;
        configuration->qos_test_uid = "1";
        auto task = std::make_unique<TypeHookTask>(uid, journal, std::move(alsoOnRun));
        task->configure(configuration.get());
        configurations.push_back(std::move(configuration));
        pending.push_back(std::move(task));
    };
    addDns(0, "a", [&] { std::thread([&] { runner.stop(); }).join(); });
    addDns(50, "b", {});
    auto results = runAll();
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"init a", "run a", "teardown a"}));
    EXPECT_TRUE(runner.initializedTaskTypes.empty());
}

// A task type whose set-up, run on the measurement thread before its first
// task starts, the test can hold.
class SetUpHookTask : public FakeTask {
public:
    SetUpHookTask(const std::string& name, std::function<void()> onSetUp, Work work)
        : FakeTask(name, std::move(work)), onSetUp_(std::move(onSetUp)) {}
    void initializeTaskType() override { onSetUp_(); }

private:
    std::function<void()> onSetUp_;
};

// While the progress handler takes its time over one task's result, the
// measurement thread goes on starting the other tasks of the group.
TEST_F(RunFixture, ASlowProgressHandlerDoesNotHoldUpTheOtherTasks) {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int ran = 0;
    bool handlerBusy = false;
    bool othersRanWhileBusy = false;
    bool firstResult = true;
    const auto waitFor = [&](std::unique_lock<std::mutex>& lock, auto condition) {
        return changed.wait_for(lock, scaled(5s), condition);
    };
    tervane::vyl::Log::onQosUpdate = [&](std::shared_ptr<tervane::vyl::QosProgressUpdate> update) {
        std::unique_lock lock(mutex);
        if (update->progress == 0.0 || !firstResult) return;
        firstResult = false;
        handlerBusy = true;
        changed.notify_all();
        othersRanWhileBusy = waitFor(lock, [&] { return ran == 2; });
        handlerBusy = false;
    };
    // The second task's set-up waits until the handler is busy with the first result.
    const auto onSetUp = [&] {
        std::unique_lock lock(mutex);
        if (started++ > 0) waitFor(lock, [&] { return handlerBusy; });
    };
    const auto work = [&](FakeTask&) {
        std::lock_guard lock(mutex);
        ++ran;
        changed.notify_all();
    };
    for (const char* name : {"TCP", "UDP"}) {
        auto configuration = std::make_unique<TaskConfiguration>(name);
        configuration->qos_test_uid = "1";
        auto task = std::make_unique<SetUpHookTask>(name, onSetUp, work);
        task->configure(configuration.get());
        configurations.push_back(std::move(configuration));
        pending.push_back(std::move(task));
    }
    const auto results = runAll();
    tervane::vyl::Log::onQosUpdate = &tervane::vyl::SysOutLogger::onQosUpdate;
    EXPECT_EQ(results.size(), 2u);
    EXPECT_TRUE(othersRanWhileBusy);
}

TEST_F(RunFixture, QosTestsShareOneConnectionConnectedBeforeTheFirstStarts) {
    runnerConfiguration.agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    runnerConfiguration.qosControlTokenSuffix = "_1700000000_abc";
    runnerConfiguration.qosServerHost = "127.0.0.1";
    runnerConfiguration.qosServerPort = 5233;
    runnerConfiguration.qosServerEncryption = true;
    int made = 0;
    RecordingConnection* madeConnection = nullptr;
    std::string seenToken;
    runner.connectionFactory = [&](const std::string& host, int port, bool tls, const std::string& token) {
        ++made;
        EXPECT_EQ(host, "127.0.0.1");
        EXPECT_EQ(port, 5233);
        EXPECT_TRUE(tls);
        seenToken = token;
        auto connection = std::make_unique<RecordingConnection>();
        madeConnection = connection.get();
        return std::unique_ptr<QosControlConnection>(std::move(connection));
    };
    std::mutex seenMutex;
    std::set<QosControlConnection*> seen;
    auto useConnection = [&](FakeTask& t) {
        EXPECT_GT(static_cast<RecordingConnection*>(t.controlConnection)->connects.load(), 0);
        std::lock_guard lock(seenMutex);
        seen.insert(t.controlConnection);
    };
    add("TCP", 0, "1", useConnection, true);
    add("UDP", 0, "2", useConnection, true);
    add("CMD", 0, "3");
    add("TCP", 50, "4", useConnection, true);
    auto results = runAll();
    EXPECT_EQ(results.size(), 4u);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen.begin(), madeConnection);
    EXPECT_EQ(seenToken, "TOKEN 0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10_1700000000_abc");
}

TEST_F(RunFixture, RunWithoutQosTestsMakesNoConnection) {
    int made = 0;
    runner.connectionFactory = [&](const std::string&, int, bool, const std::string&) {
        ++made;
        return std::unique_ptr<QosControlConnection>(std::make_unique<RecordingConnection>());
    };
    add("CMD", 0, "1");
    runAll();
    EXPECT_EQ(made, 0);
    EXPECT_EQ(runner.qosControlTokenLine(), "TOKEN ");
}

TEST_F(RunFixture, StopDuringAGroupStartsNothingMore) {
    ScopedLogCapture log("TaskRunner");
    add("A", 0, "1");
    // The stop comes once both tasks of the group run: a group task the stop came before would
    // not start at all, which is the next test's case.
    std::atomic<bool> secondRuns{false};
    add("B", 50, "2", [&](FakeTask&) {
        EXPECT_TRUE(eventually([&] { return secondRuns.load(); }, 5000ms));
        std::thread([&] { runner.stop(); }).join();
        std::this_thread::sleep_for(20ms);
    });
    add("B", 50, "3", [&](FakeTask&) {
        secondRuns = true;
        std::this_thread::sleep_for(40ms);
    });
    auto& late = add("C", 250, "4");
    auto results = runAll();
    EXPECT_FALSE(late.entered);
    EXPECT_EQ(results.size(), 3u);
    auto lines = log->texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "taskRunner is stopped, returning empty result"), 1);
    EXPECT_TRUE(log->contains("Cleaning up after running tasks"));
    EXPECT_FALSE(runner.running.load());
}

// A stop that arrives after the run was claimed but before it started is kept.
TEST_F(RunFixture, StopBeforeTheRunStartsPreventsEveryTask) {
    ScopedLogCapture log("TaskRunner");
    auto& first = add("A", 0, "1");
    runner.stop();
    auto results = runAll();
    EXPECT_FALSE(first.entered);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(log->contains("taskRunner is stopped, returning empty result"));
    EXPECT_TRUE(log->contains("Cleaning up after running tasks"));
}

// What the runner tells of each task: how it ended and why, and the result it
// kept; a task the stop kept from starting is told as such, and one that ended
// well but handed over no result did not finish.
TEST_F(RunFixture, EachTaskOutcomeTellsHowItEndedAndWhy) {
    ScopedLogCapture quiet("ConcurrentTaskWrapper");
    add("OK", 0, "1");
    add("RAISES", 0, "2", [](FakeTask&) { throw TaskException("the server refused the test"); });
    add("LATE", 0, "3", [](FakeTask&) { throw TaskTimeoutException("TIMEOUT"); }).configuration->timeout =
        "5000000000";
    add("LATE", 0, "4", [](FakeTask&) { throw TaskTimeoutException("no answer from the QoS server"); })
        .configuration->timeout = "2500000000";
    add("SETS", 0, "5", [](FakeTask& task) { task.status = TASK_STATUS_ERROR; });
    // Tasks of their own class, each in group 0 under its own name.
    const auto addOwn = [&](std::unique_ptr<FakeTask> task, const std::string& uid) {
        auto configuration = std::make_unique<TaskConfiguration>(task->name());
        configuration->qos_test_uid = uid;
        task->configure(configuration.get());
        configurations.push_back(std::move(configuration));
        pending.push_back(std::move(task));
    };
    addOwn(std::make_unique<FailingResultTask>(), "6");
    addOwn(std::make_unique<ResultlessTask>("DNS"), "9");
    add("STOPS", 10, "7", [&](FakeTask&) { std::thread([&] { runner.stop(); }).join(); });
    add("NEVER", 20, "8");

    const auto results = runAll();
    struct Expected {
        std::string name;
        bool started;
        int32_t status;
        std::string failure;
        bool result;
    };
    const std::map<std::string, Expected> expected = {
        {"1", {"OK", true, TASK_STATUS_OK, "", true}},
        {"2", {"RAISES", true, TASK_STATUS_ERROR, "the server refused the test", true}},
        {"3", {"LATE", true, TASK_STATUS_TIMEOUT, "timed out after 5 s", true}},
        {"4", {"LATE", true, TASK_STATUS_TIMEOUT, "timed out after 2.5 s: no answer from the QoS server", true}},
        {"5", {"SETS", true, TASK_STATUS_ERROR, "ended with status ERROR", true}},
        {"6", {"TCP", true, TASK_STATUS_OK, "its result was lost: result broke", false}},
        {"7", {"STOPS", true, TASK_STATUS_OK, "", true}},
        {"8", {"NEVER", false, TASK_STATUS_NOT_RUN, "not started: the measurement was stopped", false}},
        {"9", {"DNS", true, TASK_STATUS_OK, "gave no result", false}},
    };
    ASSERT_EQ(runner.outcomes().size(), expected.size());
    std::set<const TaskResult*> kept;
    for (const auto& result : results) kept.insert(result.get());
    for (const auto& outcome : runner.outcomes()) {
        SCOPED_TRACE(outcome.qosTestUid);
        ASSERT_TRUE(expected.count(outcome.qosTestUid));
        const Expected& e = expected.at(outcome.qosTestUid);
        EXPECT_EQ(outcome.taskName, e.name);
        EXPECT_EQ(outcome.started, e.started);
        EXPECT_EQ(outcome.status, e.status);
        EXPECT_EQ(outcome.failure, e.failure);
        EXPECT_EQ(outcome.result != nullptr, e.result);
        if (outcome.result != nullptr) {
            EXPECT_TRUE(kept.count(outcome.result)) << "the outcome points at a result the run did not return";
            EXPECT_EQ(outcome.result->qos_test_uid, outcome.qosTestUid);
        }
        EXPECT_EQ(outcome.finished(), e.status == TASK_STATUS_OK && e.result);
    }
}

TEST_F(RunFixture, NoTasksStillRunsTheWholeCycle) {
    ScopedLogCapture log("TaskRunner");
    auto results = runAll();
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(log->contains("#tasks: 0"));
    EXPECT_TRUE(log->contains("waiting for last tasks w/concurrency: 0"));
    EXPECT_TRUE(log->contains("TestRunner run finished"));
}

TEST_F(RunFixture, QosProgressOfAMixedRunReachesOne) {
    std::vector<double> progress;
    std::mutex progressMutex;
    tervane::vyl::Log::onQosUpdate = [&](std::shared_ptr<tervane::vyl::QosProgressUpdate> u) {
        std::lock_guard lock(progressMutex);
        progress.push_back(u->progress);
    };
    add("TCP", 0, "1", {}, false, "tcp");
    add("TASK_MKIT_DASH", 0, "2", {}, false, "MKIT_DASH");
    add("CMD", 50, "3", {}, false, "CMDLINE");
    add("NATIVE_VYL", 50, "4", {}, false, "VYL");
    runAll();
    tervane::vyl::Log::onQosUpdate = &tervane::vyl::SysOutLogger::onQosUpdate;
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(RunFixture, CleanupRemovesOnlyTheTemporaryFilesThisProcessMade) {
    tervane::testing::TempDir foreign;  // made by the test, not registered
    const auto ours = TemporaryFileHelper::createTemporaryDirectory("ooniengine-test-");
    std::ofstream(ours / "report.jsonl") << "{}";
    ASSERT_TRUE(std::filesystem::exists(ours));
    ScopedLogCapture log("TaskRunner");
    runAll();
    EXPECT_FALSE(std::filesystem::exists(ours));
    EXPECT_TRUE(std::filesystem::exists(foreign.path()));
    EXPECT_TRUE(log->contains("cleaning up 1 /tmp/ooniengine.* files"));
    EXPECT_TRUE(log->contains("successfully deleted /tmp/ooniengine* files, remaining: 0"));
    EXPECT_TRUE(TemporaryFileHelper::registeredPaths().empty());
}

}  // namespace
