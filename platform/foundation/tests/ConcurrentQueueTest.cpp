#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform_foundation/ConcurrentQueue.h"
#include "platform_foundation/Diagnostics.h"
#include "support/Eventually.h"
#include "support/TimeFactor.h"

namespace tervane::platform::foundation {
namespace {

using namespace std::chrono_literals;
using tervane::testing::eventually;

// A gate that blocked items wait at, with a bound so that a failing test ends.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, tervane::testing::scaled(10s), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

ConcurrentQueueOptions quickOptions(std::size_t maxThreads = 256) {
    ConcurrentQueueOptions options;
    options.name = "test";
    options.idleTimeout = 50ms;
    options.maxThreads = maxThreads;
    return options;
}

TEST(ConcurrentQueueTest, ItemsThatBlockTheirThreadNeverKeepOthersWaiting) {
    ConcurrentQueue queue(quickOptions());
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // Each item only ends once all twenty run at the same time.
    for (int i = 0; i < 20; ++i) {
        queue.async([&] {
            ++started;
            gate.wait();
            ++finished;
        });
    }
    EXPECT_TRUE(eventually([&] { return started == 20; }));
    EXPECT_GE(queue.threadCount(), 20u);

    // A short item while all of them block still runs at once.
    std::promise<void> quick;
    queue.async([&] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(tervane::testing::scaled(5s)), std::future_status::ready);

    gate.open();
    EXPECT_TRUE(eventually([&] { return finished == 20; }));
}

TEST(ConcurrentQueueTest, IdleThreadsAreReusedAndEndAfterTheIdleTime) {
    ConcurrentQueue queue(quickOptions());
    for (int i = 0; i < 5; ++i) {
        std::promise<void> done;
        queue.async([&] { done.set_value(); });
        done.get_future().wait();
        EXPECT_TRUE(eventually([&] { return queue.idleThreadCount() == 1; }));
    }
    EXPECT_EQ(queue.threadCount(), 1u) << "one item at a time needs one thread";
    EXPECT_TRUE(eventually([&] { return queue.threadCount() == 0; }, 3000ms)) << "the idle thread did not end";

    std::promise<void> again;
    queue.async([&] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(tervane::testing::scaled(5s)), std::future_status::ready);
}

TEST(ConcurrentQueueTest, DestructionWaitsForQueuedAndRunningItems) {
    std::atomic<int> done{0};
    {
        ConcurrentQueue queue(quickOptions(2));
        for (int i = 0; i < 30; ++i) {
            queue.async([&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
        }
    }
    EXPECT_EQ(done, 30);
}

TEST(ConcurrentQueueTest, AtTheThreadLimitItemsWaitAndThatIsReportedOnce) {
    std::vector<std::string> problems;
    std::mutex problemsMutex;
    auto previous = setProblemSink([&](std::string_view line) {
        std::lock_guard lock(problemsMutex);
        problems.emplace_back(line);
    });
    {
        ConcurrentQueue queue(quickOptions(2));
        Gate gate;
        std::atomic<int> started{0};
        for (int i = 0; i < 4; ++i) {
            queue.async([&] {
                ++started;
                gate.wait();
            });
        }
        EXPECT_TRUE(eventually([&] { return started == 2; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(started, 2);
        EXPECT_EQ(queue.pendingCount(), 2u);
        gate.open();
        EXPECT_TRUE(eventually([&] { return started == 4; }));
    }
    setProblemSink(std::move(previous));
    EXPECT_EQ(problems, (std::vector<std::string>{"queue test: all 2 threads are busy; work waits for one"}));
}

TEST(ConcurrentQueueTest, AThrowingItemIsReportedAndItsThreadWorksOn) {
    std::vector<std::string> problems;
    std::mutex problemsMutex;
    auto previous = setProblemSink([&](std::string_view line) {
        std::lock_guard lock(problemsMutex);
        problems.emplace_back(line);
    });
    {
        auto options = quickOptions(1);
        options.idleTimeout = 10s;
        ConcurrentQueue queue(options);
        std::promise<void> after;
        queue.async([] { throw std::runtime_error("oops"); });
        EXPECT_TRUE(eventually([&] { return queue.idleThreadCount() == 1; }));
        queue.async([&] { after.set_value(); });
        EXPECT_EQ(after.get_future().wait_for(tervane::testing::scaled(5s)), std::future_status::ready);
        EXPECT_EQ(queue.threadCount(), 1u);
    }
    setProblemSink(std::move(previous));
    EXPECT_EQ(problems, (std::vector<std::string>{"queue test: a work item threw: oops"}));
}

TEST(ConcurrentQueueTest, GlobalQueuesOnePerQualityOfService) {
    EXPECT_EQ(&globalQueue(QualityOfService::Background), &globalQueue(QualityOfService::Background));
    EXPECT_NE(&globalQueue(QualityOfService::Background), &globalQueue(QualityOfService::Default));
    EXPECT_EQ(&globalQueue(), &globalQueue(QualityOfService::Default));
    std::promise<std::string> name;
    globalQueue(QualityOfService::Background).async([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
    });
    auto future = name.get_future();
    ASSERT_EQ(future.wait_for(tervane::testing::scaled(5s)), std::future_status::ready);
    EXPECT_EQ(future.get(), "q-background");
}

}  // namespace
}  // namespace tervane::platform::foundation
