#include "service/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace tervane::vyl;

namespace {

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
