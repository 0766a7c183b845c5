#include "service/Log.h"
#include "support/TimeFactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace tervane::vyl;
using namespace std::chrono_literals;

namespace {

// A flag that threads can wait for, with a bound.
class Signal {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, tervane::testing::scaled(limit), [&] { return set_; });
    }
    bool isSet() {
        std::lock_guard lock(mutex_);
        return set_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Restores the hub's defaults after each test so that tests do not see each other's handlers.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override {
        Log::onIntermediateResult = &SysOutLogger::onIntermediateResult;
        Log::onFullResult = &SysOutLogger::onFullResult;
        Log::onErrorCallback = &SysOutLogger::onErrorCallback;
        Log::onQosUpdate = &SysOutLogger::onQosUpdate;
    }
};

TEST_F(LogTest, DefaultsWriteTheirFixedLines) {
    testing::internal::CaptureStderr();
    Log::onErrorCallback(std::make_shared<ErrorCallback>("secret detail", ErrorReason::MEASUREMENT_FAILED));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ErrorCallback: received error\n");

    auto update = std::make_shared<QosProgressUpdate>();
    update->progress = 0.5;
    testing::internal::CaptureStdout();
    Log::onQosUpdate(update);
    update->progress = 1.0 / 3.0;
    Log::onQosUpdate(update);
    Log::log("tag", "message");
    Log::onIntermediateResult(IntermediateMeasurementCallback{});
    Log::onFullResult(std::make_shared<FullMeasurementCallback>());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Qos progress update! 0.5\nQos progress update! 0.333333\ntag: message\n");

    testing::internal::CaptureStderr();
    Log::error("tag", "bad");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tag: bad\n");
}

TEST_F(LogTest, ExchangeReturnsThePreviousCallableForLaterRestore) {
    std::vector<std::string> seen;
    Log::onIntermediateResult = [&](const IntermediateMeasurementCallback& r) { seen.push_back("outer:" + r.currentPhase); };
    auto saved = Log::onIntermediateResult.exchange([&, prev = Log::onIntermediateResult.get()](
                                                        const IntermediateMeasurementCallback& r) {
        seen.push_back("forwarder:" + r.currentPhase);
        prev(r);
    });
    IntermediateMeasurementCallback record;
    record.currentPhase = "download";
    Log::onIntermediateResult(record);
    Log::onIntermediateResult = saved;
    record.currentPhase = "upload";
    Log::onIntermediateResult(record);
    EXPECT_EQ(seen, (std::vector<std::string>{"forwarder:download", "outer:download", "outer:upload"}));
}

TEST_F(LogTest, EmptiedMemberThrowsBadFunctionCall) {
    Log::onQosUpdate = nullptr;
    EXPECT_THROW(Log::onQosUpdate(std::make_shared<QosProgressUpdate>()), std::bad_function_call);
}

// A callable that notices being destroyed or replaced while one of its invocations runs.
struct Probe {
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    void operator()(std::shared_ptr<QosProgressUpdate>) const {
        running->fetch_add(1);
        calls->fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        running->fetch_sub(1);
    }
};

TEST_F(LogTest, ReplacementNeverOverlapsARunningInvocation) {
    std::atomic<bool> stop{false};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> firers;
    for (int i = 0; i < 4; ++i) {
        firers.emplace_back([&] {
            while (!stop) Log::onQosUpdate(std::make_shared<QosProgressUpdate>());
        });
    }
    int totalCalls = 0;
    for (int round = 0; round < 200; ++round) {
        Probe probe;
        Log::onQosUpdate = probe;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        Probe next;
        auto previous = Log::onQosUpdate.exchange(next);
        // Once exchange returned, no invocation of the replaced callable may still run.
        if (probe.running->load() != 0) ++overlaps;
        totalCalls += probe.calls->load();
    }
    stop = true;
    for (auto& t : firers) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(totalCalls, 0);
}

// A handler that takes long holds up only the thread that fired it.
TEST_F(LogTest, ASlowHandlerDelaysOnlyItsOwnCaller) {
    Signal slowCallRunning;
    Signal release;
    std::atomic<int> calls{0};
    Log::onQosUpdate = [&](std::shared_ptr<QosProgressUpdate> update) {
        ++calls;
        if (update->qos_test_state == "slow") {
            slowCallRunning.set();
            release.waitFor(5000ms);
        }
    };
    auto slow = std::make_shared<QosProgressUpdate>();
    slow->qos_test_state = "slow";
    std::thread firer([&] { Log::onQosUpdate(slow); });
    ASSERT_TRUE(slowCallRunning.waitFor(5000ms));

    const auto start = std::chrono::steady_clock::now();
    Log::onQosUpdate(std::make_shared<QosProgressUpdate>());
    const auto took = std::chrono::steady_clock::now() - start;
    const bool slowStillRunning = !release.isSet();
    release.set();
    firer.join();
    EXPECT_LT(took, tervane::testing::scaled(1000ms, 4000ms));
    EXPECT_TRUE(slowStillRunning);
    EXPECT_EQ(calls.load(), 2);
}

// Two handlers on two threads, each firing the other's member while the other
// runs: with a lock held across calls each would wait for the other for ever.
TEST_F(LogTest, HandlersThatFireEachOthersMembersFromTwoThreadsDoNotDeadlock) {
    struct Shared {
        Signal qosInside, errorInside;
        std::atomic<int> nested{0};
    };
    auto shared = std::make_shared<Shared>();
    Log::onQosUpdate = [shared](std::shared_ptr<QosProgressUpdate> update) {
        if (update->qos_test_state != "outer") {
            ++shared->nested;
            return;
        }
        shared->qosInside.set();
        shared->errorInside.waitFor(5000ms);
        Log::onErrorCallback(std::make_shared<ErrorCallback>("nested", ErrorReason::MEASUREMENT_FAILED));
    };
    Log::onErrorCallback = [shared](std::shared_ptr<ErrorCallback> error) {
        if (error->message != "outer") {
            ++shared->nested;
            return;
        }
        shared->errorInside.set();
        shared->qosInside.waitFor(5000ms);
        Log::onQosUpdate(std::make_shared<QosProgressUpdate>());
    };
    auto outer = std::make_shared<QosProgressUpdate>();
    outer->qos_test_state = "outer";
    auto first = std::async(std::launch::async, [outer] { Log::onQosUpdate(outer); });
    auto second = std::async(std::launch::async, [] {
        Log::onErrorCallback(std::make_shared<ErrorCallback>("outer", ErrorReason::MEASUREMENT_FAILED));
    });
    const bool done = first.wait_for(tervane::testing::scaled(10s)) == std::future_status::ready &&
                      second.wait_for(tervane::testing::scaled(10s)) == std::future_status::ready;
    if (!done) {
        // The two threads are stuck for good; nothing would end them.
        std::fprintf(stderr, "the hub deadlocked\n");
        std::_Exit(1);
    }
    EXPECT_EQ(shared->nested.load(), 2);
}

// A handler that replaces its own member goes on with its state intact: the
// replaced callable lives until its call has returned, and the replacement
// does not wait for that call.
TEST_F(LogTest, HandlerThatReplacesItselfKeepsItsStateUntilItReturns) {
    struct Canary {
        explicit Canary(std::atomic<bool>& destroyed) : destroyed(destroyed) {}
        ~Canary() { destroyed = true; }
        std::atomic<bool>& destroyed;
        std::string name = "first handler";
    };
    std::atomic<bool> destroyed{false};
    std::atomic<bool> aliveAfterReplacement{false};
    std::string seenName;
    auto canary = std::make_shared<Canary>(destroyed);
    Log::onQosUpdate = [canary, &aliveAfterReplacement, &seenName, &destroyed](std::shared_ptr<QosProgressUpdate>) {
        Log::onQosUpdate = [](std::shared_ptr<QosProgressUpdate>) {};
        aliveAfterReplacement = !destroyed.load();
        seenName = canary->name;
    };
    canary.reset();
    Log::onQosUpdate(std::make_shared<QosProgressUpdate>());
    EXPECT_TRUE(aliveAfterReplacement.load());
    EXPECT_EQ(seenName, "first handler");
    EXPECT_TRUE(destroyed.load()) << "released once its call returned";
}

TEST_F(LogTest, HandlerMayReplaceAnotherMemberAndFireItsOwnAgain) {
    int depth = 0;
    Log::onQosUpdate = [&](std::shared_ptr<QosProgressUpdate> u) {
        Log::onErrorCallback = [](std::shared_ptr<ErrorCallback>) {};
        if (++depth < 3) Log::onQosUpdate(u);
    };
    Log::onQosUpdate(std::make_shared<QosProgressUpdate>());
    EXPECT_EQ(depth, 3);
}

}  // namespace
