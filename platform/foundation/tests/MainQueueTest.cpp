#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform_foundation/Diagnostics.h"
#include "platform_foundation/MainQueue.h"
#include "support/TimeFactor.h"

namespace tervane::platform::foundation {
namespace {

using namespace std::chrono_literals;

TEST(MainQueueTest, RunsItemsOneAtATimeInOrderOnTheRunningThread) {
    MainQueue queue;
    std::vector<int> order;
    std::atomic<int> offThread{0};
    const auto runner = std::this_thread::get_id();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 100; ++i) {
                queue.async([&, p, i] {
                    if (std::this_thread::get_id() != runner || !queue.isCurrent()) ++offThread;
                    order.push_back(p * 1000 + i);
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    EXPECT_FALSE(queue.isCurrent()) << "nobody runs the queue yet";
    EXPECT_TRUE(queue.runUntil([&] { return order.size() == 400; }, 5s));
    EXPECT_EQ(offThread, 0);
    // Each producer's items keep their order.
    std::vector<int> last(4, -1);
    for (int v : order) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
}

TEST(MainQueueTest, RunEndsOnStopFromAnotherThreadAndAnEarlyStopIsNotLost) {
    MainQueue queue;
    int ran = 0;
    queue.async([&] { ++ran; });
    std::thread stopper([&] {
        std::promise<void> seen;
        auto future = seen.get_future();
        queue.async([&] { seen.set_value(); });
        future.wait();
        queue.stop();
    });
    queue.run();
    stopper.join();
    EXPECT_EQ(ran, 1);

    queue.stop();  // before run(): the next run returns at once
    queue.async([&] { ++ran; });
    queue.run();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(queue.pendingCount(), 1u) << "items after a stop stay queued";
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran, 2);
}

TEST(MainQueueTest, RunUntilIsBoundedAndRunPendingTakesOnlyWhatWasQueued) {
    MainQueue queue;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.runUntil([] { return false; }, 50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms + tervane::testing::scaled(1950ms, 5s));

    std::atomic<bool> flag{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        flag = true;  // no item: the predicate is still looked at while waiting
    });
    EXPECT_TRUE(queue.runUntil([&] { return flag.load(); }, 5s));
    setter.join();

    int ran = 0;
    queue.async([&] {
        ++ran;
        queue.async([&] { ++ran; });
    });
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran, 2);
}

TEST(MainQueueTest, AThrowingItemIsReportedAndTheLoopGoesOn) {
    std::vector<std::string> problems;
    auto previous = setProblemSink([&](std::string_view line) { problems.emplace_back(line); });
    MainQueue queue;
    int after = 0;
    queue.async([] { throw std::runtime_error("bad item"); });
    queue.async([&] { ++after; });
    queue.runPending();
    setProblemSink(std::move(previous));
    EXPECT_EQ(after, 1);
    EXPECT_EQ(problems, (std::vector<std::string>{"main queue: a work item threw: bad item"}));
}

TEST(MainQueueTest, OnlyOneThreadRunsItButItMayNestRuns) {
    MainQueue queue;
    std::promise<void> inside;
    std::promise<void> leave;
    auto leaveFuture = leave.get_future();
    queue.async([&] {
        inside.set_value();
        leaveFuture.wait();
    });
    std::thread runner([&] { queue.runPending(); });
    inside.get_future().wait();
    EXPECT_THROW(queue.runPending(), std::logic_error);
    leave.set_value();
    runner.join();

    int innerRan = 0;
    bool nested = false;
    queue.async([&] {
        queue.async([&] { ++innerRan; });
        nested = queue.runUntil([&] { return innerRan == 1; }, 1s);
        EXPECT_TRUE(queue.isCurrent());
    });
    queue.runPending();
    EXPECT_TRUE(nested);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(MainQueueTest, ItemsLeftAtDestructionAreDroppedUnrun) {
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        MainQueue queue;
        queue.async([&ran, token] { ran = true; });
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(&mainQueue(), &mainQueue());
}

}  // namespace
}  // namespace tervane::platform::foundation
