#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "helper/QosCallbackHelper.h"
#include "service/Log.h"
#include "support/TimeFactor.h"

using namespace tervane::measurement_library;
using tervane::vyl::Log;
using tervane::vyl::QosProgressUpdate;
using namespace std::chrono_literals;

namespace {

class QosCallbackHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::onQosUpdate = [this](std::shared_ptr<QosProgressUpdate> u) { updates.push_back(*u); };
    }
    void TearDown() override { Log::onQosUpdate = &tervane::vyl::SysOutLogger::onQosUpdate; }

    std::vector<QosProgressUpdate> updates;
};

TEST_F(QosCallbackHelperTest, SpeedTestAloneSendsNothing) {
    QosCallbackHelper helper;
    helper.registerTest("NATIVE_VYL");
    helper.logProgressUpdate();
    helper.qosTypeStarted("NATIVE_VYL");
    helper.qosResultIn("NATIVE_VYL");
    helper.qosResultIn("vyl");
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(helper.registeredTestTotal, 0u);
}

TEST_F(QosCallbackHelperTest, CountsThreeTcpAndOneUdp) {
    QosCallbackHelper helper;
    for (const char* name : {"TCP", "TCP", "UDP", "TCP"}) helper.registerTest(name);
    EXPECT_EQ(helper.registeredTestTotal, 4u);
    EXPECT_EQ(helper.startedTypes, (std::vector<std::string>{"TCP", "UDP"}));

    helper.logProgressUpdate();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].qos_test_state, "NOT_STARTED");
    EXPECT_EQ(updates[0].progress, 0.0);

    helper.qosTypeStarted("TCP");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].qos_test_state, "QOS_RUNNING");

    helper.qosResultIn("TCP");
    helper.qosResultIn("tcp");  // letter case does not matter
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_NEAR(updates[3].qos_type_to_progress.at("TCP"), 2.0f / 3.0f, 1e-6);
    EXPECT_EQ(updates[3].progress, 0.5);
    EXPECT_TRUE(updates[3].finished_qos_types.empty());

    helper.qosResultIn("UDP");
    helper.qosResultIn("TCP");
    ASSERT_EQ(updates.size(), 6u);
    // Listed in ascending order, whatever the order of completion.
    EXPECT_EQ(updates[5].finished_qos_types, (std::vector<std::string>{"TCP", "UDP"}));
    EXPECT_EQ(updates[5].progress, 1.0);
    EXPECT_EQ(updates[5].qos_test_state, "QOS_RUNNING");
}

TEST_F(QosCallbackHelperTest, UnregisteredResultIsIgnoredSilently) {
    QosCallbackHelper helper;
    helper.registerTest("DNS");
    helper.qosResultIn("SIP");
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(helper.finishedTestTotal, 0u);
}

TEST_F(QosCallbackHelperTest, StartedTypesKeepSpellingButCountTogether) {
    QosCallbackHelper helper;
    helper.registerTest("Dns");
    helper.registerTest("DNS");
    EXPECT_EQ(helper.startedTypes, (std::vector<std::string>{"Dns", "DNS"}));
    EXPECT_EQ(helper.registeredTestCounts.at("DNS"), 2u);
}

// Counting every result under the producing task's name lets a run of mixed
// tasks reach 1, even where a result's own type is spelled differently.
TEST_F(QosCallbackHelperTest, MixedRunCountedByTaskNameEndsAtOne) {
    struct Finished {
        const char* taskName;
        const char* resultType;
    };
    const Finished run[] = {
        {"TCP", "TCP"}, {"TASK_MKIT_DASH", "MKIT_DASH"}, {"CMD", "CMDLINE"}, {"NATIVE_VYL", "VYL"}, {"DNS", "dns"}};
    QosCallbackHelper byTask;
    QosCallbackHelper byResultType;
    for (const auto& f : run) {
        byTask.registerTest(f.taskName);
        byResultType.registerTest(f.taskName);
    }
    for (const auto& f : run) {
        byTask.qosResultIn(f.taskName);
        byResultType.qosResultIn(f.resultType);
    }
    EXPECT_EQ(byTask.createUpdate()->progress, 1.0);
    EXPECT_LT(byResultType.createUpdate()->progress, 1.0);
}

TEST_F(QosCallbackHelperTest, EmptiedCallbackDeliversNothingAndDoesNotThrow) {
    Log::onQosUpdate = nullptr;
    QosCallbackHelper helper;
    helper.registerTest("TCP");
    EXPECT_NO_THROW(helper.qosTypeStarted("TCP"));
}

// The handler runs without the helper's lock: it may ask the helper for a
// snapshot, also through another thread that it waits for.
TEST_F(QosCallbackHelperTest, HandlerMayCallBackInFromAnotherThread) {
    QosCallbackHelper helper;
    helper.registerTest("TCP");
    std::vector<double> seen;
    Log::onQosUpdate = [&](std::shared_ptr<QosProgressUpdate>) {
        auto asked = std::async(std::launch::async, [&] { return helper.createUpdate()->progress; });
        if (asked.wait_for(tervane::testing::scaled(5s)) != std::future_status::ready) {
            std::fprintf(stderr, "the helper's lock was held during the delivery\n");
            std::_Exit(1);
        }
        seen.push_back(asked.get());
    };
    helper.qosTypeStarted("TCP");
    helper.qosResultIn("TCP");
    EXPECT_EQ(seen, (std::vector<double>{0.0, 1.0}));
}

// Results handed in from many threads at once: every snapshot is delivered,
// one at a time and in the order the counts changed.
TEST_F(QosCallbackHelperTest, ConcurrentResultsAreDeliveredOneByOneInOrder) {
    constexpr int threads = 8;
    constexpr int perThread = 25;
    QosCallbackHelper helper;
    for (int i = 0; i < threads * perThread; ++i) helper.registerTest("UDP");
    std::mutex seenMutex;
    std::vector<double> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Log::onQosUpdate = [&](std::shared_ptr<QosProgressUpdate> update) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
            std::lock_guard lock(seenMutex);
            seen.push_back(update->progress);
        }
        std::this_thread::sleep_for(50us);
        inside.fetch_sub(1);
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) helper.qosResultIn("UDP");
        });
    }
    for (auto& worker : workers) worker.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
    EXPECT_FALSE(overlapped.load());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);
}

}  // namespace
