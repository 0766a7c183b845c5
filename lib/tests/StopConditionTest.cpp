#include <gtest/gtest.h>

#include <thread>

#include "shared/stopcondition/StopCondition.h"

namespace {

using namespace std::chrono_literals;
using shared::stopcondition::StopCondition;

std::shared_ptr<std::atomic<bool>> newFlag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(StopConditionTest, WithoutTimeoutOnlyTheFlagStops) {
    auto flag = newFlag();
    const StopCondition condition(flag, std::nullopt);
    EXPECT_FALSE(condition.should_stop());
    EXPECT_FALSE(condition.should_stop_at(condition.start() + std::chrono::hours(24 * 365 * 100)));
    flag->store(true);
    EXPECT_TRUE(condition.should_stop());
}

TEST(StopConditionTest, TimeoutStopsOnlyWhenStrictlyExceeded) {
    const StopCondition condition(newFlag(), 2s);
    const auto start = condition.start();
    EXPECT_FALSE(condition.should_stop_at(start));
    EXPECT_FALSE(condition.should_stop_at(start + 2s));
    EXPECT_TRUE(condition.should_stop_at(start + 2s + 1ns));
    EXPECT_TRUE(condition.should_stop_at(start + 1h));
}

TEST(StopConditionTest, ResetTimerRestartsTheCount) {
    StopCondition condition(newFlag(), 1ms);
    const auto created = condition.start();
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(condition.should_stop());
    condition.reset_timer();
    EXPECT_GT(condition.start(), created);
    EXPECT_FALSE(condition.should_stop_at(condition.start() + 1ms));
    EXPECT_TRUE(condition.should_stop_at(condition.start() + 2ms));
}

TEST(StopConditionTest, CopiesShareTheFlagAndKeepTheirOwnTimer) {
    auto flag = newFlag();
    StopCondition original(flag, 10s);
    const StopCondition before = original;
    original.reset_timer();
    const StopCondition after = original;
    EXPECT_EQ(after.start(), original.start());
    EXPECT_LE(before.start(), original.start());
    EXPECT_EQ(before.get_stop_flag(), flag);

    std::thread setter([stop = original.get_stop_flag()] { stop->store(true); });
    setter.join();
    for (const StopCondition* c : std::initializer_list<const StopCondition*>{&original, &before, &after}) {
        EXPECT_TRUE(c->should_stop());
    }
}

TEST(StopConditionTest, NullFlagGetsAFreshOne) {
    const StopCondition condition(nullptr, std::nullopt);
    ASSERT_NE(condition.get_stop_flag(), nullptr);
    EXPECT_FALSE(condition.should_stop());
}

}  // namespace
