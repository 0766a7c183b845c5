#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform_foundation/Diagnostics.h"
#include "platform_foundation/Error.h"
#include "platform_foundation/NotificationCenter.h"

namespace tervane::platform::foundation {
namespace {

using namespace std::chrono_literals;

TEST(NotificationCenterTest, DeliversByNameInOrderWithObjectAndUserInfo) {
    NotificationCenter center;
    std::vector<std::string> seen;
    center.addObserver("qos", [&](const Notification& n) { seen.push_back("qos:" + std::any_cast<std::string>(n.object)); });
    center.addObserver(std::nullopt, [&](const Notification& n) { seen.push_back("all:" + n.name); });
    center.addObserver("error", [&](const Notification& n) {
        seen.push_back("error:" + std::any_cast<Error>(n.object).localizedDescription() + ":" +
                       *n.userInfo->map()->find("k")->string());
    });

    center.postNotificationName("qos", std::string("{}"));
    center.postNotificationName("error", Error::withDescription(NSPOSIXErrorDomain, -1, String::stringWithUTF8String("bad")),
                                Value(Map{{"k", "v"}}));
    center.postNotificationName("nobody");

    EXPECT_EQ(seen, (std::vector<std::string>{"qos:{}", "all:qos", "all:error", "error:bad:v", "all:nobody"}));
    EXPECT_EQ(center.observerCount(), 3u);
}

TEST(NotificationCenterTest, RemovedObserversAreNotCalledAgainEvenMidPost) {
    NotificationCenter center;
    int first = 0;
    int second = 0;
    NotificationCenter::ObserverId secondId = 0;
    center.addObserver("n", [&](const Notification&) {
        ++first;
        center.removeObserver(secondId);  // before the second one's turn in this post
    });
    secondId = center.addObserver("n", [&](const Notification&) { ++second; });
    center.postNotificationName("n");
    center.postNotificationName("n");
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
    center.removeObserver(secondId);  // twice: ignored
    center.removeObserver(12345);
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, ObserversMayRemoveThemselvesAndPostFromInside) {
    NotificationCenter center;
    int calls = 0;
    NotificationCenter::ObserverId self = 0;
    self = center.addObserver("once", [&](const Notification&) {
        ++calls;
        center.removeObserver(self);  // must not wait for its own call
        center.postNotificationName("inner");
    });
    int inner = 0;
    center.addObserver("inner", [&](const Notification&) { ++inner; });
    center.postNotificationName("once");
    center.postNotificationName("once");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(inner, 1);
}

TEST(NotificationCenterTest, RemovalWaitsForACallRunningOnAnotherThread) {
    NotificationCenter center;
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<int> calls{0};
    const auto id = center.addObserver("slow", [&](const Notification&) {
        if (calls.fetch_add(1) == 0) {
            entered.set_value();
            releaseFuture.wait();
        }
    });

    std::thread poster([&] { center.postNotificationName("slow"); });
    entered.get_future().wait();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        center.removeObserver(id);
        removed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(removed) << "removeObserver returned while the observer still ran";
    release.set_value();
    remover.join();
    poster.join();
    EXPECT_TRUE(removed);
    center.postNotificationName("slow");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, AThrowingObserverIsReportedAndTheOthersStillRun) {
    std::vector<std::string> problems;
    auto previous = setProblemSink([&](std::string_view line) { problems.emplace_back(line); });
    NotificationCenter center;
    int after = 0;
    center.addObserver("n", [](const Notification&) { throw std::runtime_error("boom"); });
    center.addObserver("n", [&](const Notification&) { ++after; });
    center.postNotificationName("n");
    setProblemSink(std::move(previous));
    EXPECT_EQ(after, 1);
    EXPECT_EQ(problems, (std::vector<std::string>{"notification centre: an observer of \"n\" threw: boom"}));
}

TEST(NotificationCenterTest, PostsAddsAndRemovalsFromManyThreads) {
    NotificationCenter center;
    std::atomic<int> delivered{0};
    const auto stable = center.addObserver("n", [&](const Notification&) { ++delivered; });
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 300; ++k) center.postNotificationName("n");
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            const auto id = center.addObserver("n", [](const Notification&) {});
            center.removeObserver(id);
        }
    });
    for (int i = 0; i < 3; ++i) threads[i].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(delivered, 900);
    center.removeObserver(stable);
    EXPECT_EQ(center.observerCount(), 0u);
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
}  // namespace tervane::platform::foundation
