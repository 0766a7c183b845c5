#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/AsyncMutex.h"
#include "runtime/AsyncRwLock.h"
#include "runtime/Broadcast.h"
#include "runtime/Queue.h"
#include "runtime/Runtime.h"
#include "runtime/Spawn.h"
#include "runtime/Time.h"
#include "support/Eventually.h"
#include "support/TimeFactor.h"

namespace {

using namespace std::chrono_literals;
using runtime::Task;
using tervane::testing::eventually;

// Several worker threads, so that the thread sanitizer sees real concurrency.
constexpr std::size_t workers = 4;

// Yields the worker so that other coroutines of the runtime get in between.
Task<void> yield() { co_await runtime::sleep(0ns); }

TEST(AsyncMutexTest, HandsTheLockOverInArrivalOrder) {
    runtime::Runtime rt(workers);
    runtime::AsyncMutex mutex;
    std::mutex orderMutex;
    std::vector<int> order;
    constexpr int contenders = 40;

    auto holder = mutex.try_guard();
    ASSERT_TRUE(holder);
    std::vector<runtime::JoinHandle<void>> tasks;
    for (int i = 0; i < contenders; ++i) {
        // Each on a strand of its own, so they would race if the mutex did not queue them.
        // Coroutine lambdas take what they use as parameters: a capture would dangle once the
        // lambda object is gone.
        tasks.push_back(runtime::spawn(
            rt.executor(), [](runtime::AsyncMutex& mutex, std::mutex& orderMutex, std::vector<int>& order, int i) -> Task<void> {
                auto guard = co_await mutex.lock();
                {
                    std::lock_guard lock(orderMutex);
                    order.push_back(i);
                }
                co_await yield();
            }(mutex, orderMutex, order, i)));
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    holder.reset();
    rt.block_on([&]() -> Task<void> {
        for (auto& task : tasks) {
            EXPECT_TRUE(co_await task.join());
        }
    }());
    std::vector<int> expected;
    for (int i = 0; i < contenders; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, ExcludesUnderContention) {
    runtime::Runtime rt(workers);
    runtime::Mutex<int> counter(0);
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::vector<runtime::JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(runtime::spawn(rt.executor(), [](runtime::Mutex<int>& counter, std::atomic<int>& inside,
                                                         std::atomic<int>& maxInside) -> Task<void> {
            for (int k = 0; k < 300; ++k) {
                auto value = co_await counter.lock();
                const int now = ++inside;
                int seen = maxInside.load();
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                }
                const int before = *value;
                co_await yield();  // another task would get in here without the lock
                *value = before + 1;
                --inside;
            }
        }(counter, inside, maxInside)));
    }
    rt.block_on([&]() -> Task<void> {
        for (auto& task : tasks) {
            EXPECT_TRUE(co_await task.join());
        }
    }());
    EXPECT_EQ(counter.unsafe_value(), 8 * 300);
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(AsyncMutexTest, ACancelledWaitLeavesTheQueue) {
    runtime::Runtime rt(workers);
    runtime::AsyncMutex mutex;
    rt.block_on([&]() -> Task<void> {
        auto holder = co_await mutex.lock();
        // The wait loses against its deadline and is taken off the queue ...
        auto late = co_await runtime::timeout(20ms, mutex.lock());
        EXPECT_FALSE(late);
        EXPECT_EQ(mutex.waiting(), 0u);
        // ... so the next waiter is the one that gets the lock on release.
        auto next = runtime::spawn(co_await boost::asio::this_coro::executor, [](runtime::AsyncMutex& mutex) -> Task<int> {
            auto guard = co_await mutex.lock();
            co_return 7;
        }(mutex));
        while (mutex.waiting() == 0) {
            co_await yield();
        }
        holder.release();
        auto value = co_await next.join();
        EXPECT_EQ(value.value(), 7);
    }());
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncRwLockTest, ReadersShareAndAWaitingWriterHoldsLaterReadersBack) {
    runtime::Runtime rt(workers);
    runtime::RwLock<std::vector<std::string>> lock;
    rt.block_on([&]() -> Task<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        std::optional<runtime::RwLock<std::vector<std::string>>::ReadGuard> first(co_await lock.read());
        // A second reader at the same time.
        std::optional<runtime::RwLock<std::vector<std::string>>::ReadGuard> second(co_await lock.read());

        using Lock = runtime::RwLock<std::vector<std::string>>;
        auto writer = runtime::spawn(executor, [](Lock& lock) -> Task<void> {
            auto value = co_await lock.write();
            value->push_back("writer");
        }(lock));
        while (lock.waiting() < 1) {
            co_await yield();
        }
        auto lateReader = runtime::spawn(executor, [](Lock& lock) -> Task<std::size_t> {
            auto value = co_await lock.read();
            co_return value->size();
        }(lock));
        while (lock.waiting() < 2) {
            co_await yield();
        }
        EXPECT_FALSE(writer.is_finished());
        EXPECT_FALSE(lateReader.is_finished());

        first.reset();
        second.reset();
        EXPECT_TRUE(co_await writer.join());
        // The reader came after the writer and sees what it wrote.
        EXPECT_EQ((co_await lateReader.join()).value(), 1u);
    }());
}

TEST(QueueTest, DeliversEveryItemInTheOrderOfEachSender) {
    runtime::Runtime rt(workers);
    auto [sender, receiver] = runtime::unbounded_channel<std::pair<int, int>>();
    constexpr int producers = 4;
    constexpr int perProducer = 500;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([p, tx = sender] {
            for (int k = 0; k < perProducer; ++k) {
                EXPECT_TRUE(tx.send({p, k}));
            }
        });
    }
    sender.reset();
    const auto received = rt.block_on([&]() -> Task<std::vector<std::vector<int>>> {
        std::vector<std::vector<int>> byProducer(producers);
        while (auto item = co_await receiver.recv()) {
            byProducer[item->first].push_back(item->second);
        }
        co_return byProducer;
    }());
    for (auto& thread : threads) {
        thread.join();
    }
    for (int p = 0; p < producers; ++p) {
        ASSERT_EQ(received[p].size(), static_cast<std::size_t>(perProducer));
        for (int k = 0; k < perProducer; ++k) {
            EXPECT_EQ(received[p][k], k);
        }
    }
}

TEST(QueueTest, ClosingEndsAWaitingReaderAfterTheRemainingItems) {
    runtime::Runtime rt(workers);
    const struct {
        const char* name;
        bool closeExplicitly;  // close() with a sender still alive, else the last sender goes
    } cases[] = {{"last sender dropped", false}, {"close()", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = runtime::unbounded_channel<int>();
        auto reader = runtime::spawn(rt.executor(), [](runtime::Receiver<int> receiver) -> Task<std::vector<int>> {
            std::vector<int> seen;
            while (auto item = co_await receiver.recv()) {
                seen.push_back(*item);
            }
            co_return seen;
        }(std::move(receiver)));
        auto second = sender;
        EXPECT_TRUE(sender.send(1));
        EXPECT_TRUE(second.send(2));
        if (c.closeExplicitly) {
            second.close();
            EXPECT_FALSE(sender.send(3));
        } else {
            sender.reset();
            second.reset();
        }
        const auto seen = rt.block_on(reader.join());
        EXPECT_EQ(seen.value(), (std::vector<int>{1, 2}));
    }
}

TEST(QueueTest, SendingFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = runtime::unbounded_channel<int>();
    EXPECT_TRUE(sender.send(1));
    receiver.reset();
    EXPECT_FALSE(sender.send(2));
    EXPECT_TRUE(sender.is_closed());
}

TEST(BroadcastTest, ALaggingReceiverIsToldHowManyItemsItMissed) {
    runtime::Runtime rt(workers);
    auto sender = runtime::broadcast_channel<int>(2);
    auto receiver = sender.subscribe();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sender.send(i).value(), 1u);
    }
    auto late = sender.subscribe();  // sees only what comes after it
    EXPECT_TRUE(sender.send(5));
    sender.reset();

    rt.block_on([&]() -> Task<void> {
        auto lag = co_await receiver.recv();
        EXPECT_FALSE(lag);
        if (lag) {
            co_return;
        }
        EXPECT_EQ(lag.error(), (runtime::RecvError{runtime::RecvError::Kind::Lagged, 4}));
        EXPECT_EQ(lag.error().to_string(), "channel lagged by 4");
        EXPECT_EQ((co_await receiver.recv()).value(), 4);
        EXPECT_EQ((co_await receiver.recv()).value(), 5);
        auto closed = co_await receiver.recv();
        EXPECT_FALSE(closed);
        if (closed) {
            co_return;
        }
        EXPECT_EQ(closed.error().to_string(), "channel closed");

        EXPECT_EQ((co_await late.recv()).value(), 5);
        EXPECT_FALSE(co_await late.recv());
    }());
}

TEST(BroadcastTest, EveryWaitingReceiverGetsEachItem) {
    runtime::Runtime rt(workers);
    auto sender = runtime::broadcast_channel<int>(16);
    std::vector<runtime::JoinHandle<int>> receivers;
    for (int r = 0; r < 6; ++r) {
        receivers.push_back(runtime::spawn(rt.executor(), [](runtime::BroadcastReceiver<int> rx) -> Task<int> {
            int sum = 0;
            for (;;) {
                auto item = co_await rx.recv();
                if (!item) {
                    EXPECT_EQ(item.error().kind, runtime::RecvError::Kind::Closed);
                    co_return sum;
                }
                sum += *item;
            }
        }(sender.subscribe())));
    }
    std::thread producer([tx = std::move(sender)]() mutable {
        for (int i = 1; i <= 10; ++i) {
            EXPECT_EQ(tx.send(i).value(), 6u);
            std::this_thread::sleep_for(1ms);  // within capacity: nobody lags
        }
    });
    producer.join();
    rt.block_on([&]() -> Task<void> {
        for (auto& receiver : receivers) {
            EXPECT_EQ((co_await receiver.join()).value(), 55);
        }
    }());
}

TEST(BroadcastTest, SendingWithoutReceiversFails) {
    auto sender = runtime::broadcast_channel<int>(4);
    EXPECT_FALSE(sender.send(1));
    {
        auto receiver = sender.subscribe();
        EXPECT_TRUE(sender.send(2));
    }
    EXPECT_FALSE(sender.send(3));
}

TEST(SpawnTest, JoinGivesTheValueTheErrorOrTheCancellation) {
    runtime::Runtime rt(workers);
    auto value = runtime::spawn(rt.executor(), []() -> Task<std::string> { co_return "done"; }());
    auto failing = runtime::spawn(rt.executor(), []() -> Task<int> {
        co_await yield();
        throw std::runtime_error("broken step");
    }());
    auto sleeping = runtime::spawn(rt.executor(), []() -> Task<void> { co_await runtime::sleep(60s); }());
    auto plain = runtime::spawn(rt.executor(), []() -> Task<void> { co_return; }());

    rt.block_on([&]() -> Task<void> {
        EXPECT_EQ((co_await value.join()).value(), "done");

        auto failed = co_await failing.join();
        EXPECT_FALSE(failed);
        if (failed) {
            co_return;
        }
        EXPECT_EQ(failed.error().kind, runtime::JoinError::Kind::Failed);
        EXPECT_EQ(failed.error().to_string(), "task failed: broken step");

        EXPECT_FALSE(sleeping.is_finished());
        sleeping.abort();
        auto aborted = co_await sleeping.join();
        EXPECT_FALSE(aborted);
        if (aborted) {
            co_return;
        }
        EXPECT_EQ(aborted.error().to_string(), "task was cancelled");

        EXPECT_TRUE(co_await plain.join());
        EXPECT_TRUE(plain.is_finished());
    }());
}

TEST(SpawnTest, ADroppedHandleLetsTheTaskRunToItsEnd) {
    runtime::Runtime rt(workers);
    std::atomic<bool> ran{false};
    {
        auto handle = runtime::spawn(rt.executor(), [](std::atomic<bool>& ran) -> Task<void> {
            co_await runtime::sleep(10ms);
            ran = true;
        }(ran));
    }
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(TimeTest, TimeoutCancelsTheSlowOperation) {
    runtime::Runtime rt(workers);
    rt.block_on([&]() -> Task<void> {
        auto quick = co_await runtime::timeout(5s, []() -> Task<int> { co_return 3; }());
        EXPECT_EQ(quick.value(), 3);

        bool slowEnded = false;
        const auto start = runtime::Clock::now();
        auto slow = co_await runtime::timeout(20ms, [&]() -> Task<int> {
            try {
                co_await runtime::sleep(60s);
            } catch (const boost::system::system_error& error) {
                slowEnded = error.code() == boost::asio::error::operation_aborted;
                throw;
            }
            co_return 4;
        }());
        EXPECT_FALSE(slow);
        if (slow) {
            co_return;
        }
        EXPECT_EQ(slow.error().to_string(), "deadline has elapsed");
        EXPECT_TRUE(slowEnded);
        // The slow task's own sleep is 60 s.
        EXPECT_LT(runtime::Clock::now() - start, tervane::testing::scaled(5s, 30s));

        auto unbounded = co_await runtime::timeout_at(std::nullopt, []() -> Task<void> { co_return; }());
        EXPECT_TRUE(unbounded);
    }());
}

}  // namespace
