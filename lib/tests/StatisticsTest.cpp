#include <gtest/gtest.h>

#include <limits>

#include "shared/client/result/Statistics.h"

namespace {

using namespace std::chrono_literals;
using shared::Duration;
using shared::client::result::Statistics;

TEST(StatisticsTest, EmptyListLeavesEveryFieldAbsent) {
    const Statistics stats = Statistics::calculate({});
    EXPECT_EQ(stats, Statistics{});
    EXPECT_EQ(stats.to_debug_string(), "min/max/avg/med/std_dev/var = -/-/-/-/-/-");
}

struct StatsCase {
    const char* name;
    std::vector<Duration> values;
    Duration min, max, avg, med, std_dev;
    std::uint64_t var;
};

TEST(StatisticsTest, Summaries) {
    const StatsCase cases[] = {
        {"single value", {5ms}, 5ms, 5ms, 5ms, 5ms, 0ns, 0},
        {"four values", {1ms, 2ms, 3ms, 4ms}, 1ms, 4ms, 2500us, 2500us, 1118033ns, 1'250'000'000'000u},
        {"two values", {4ms, 2ms}, 2ms, 4ms, 3ms, 3ms, 1ms, 1'000'000'000'000u},
        {"cut not rounded", {1ns, 2ns}, 1ns, 2ns, 1ns, 1ns, 0ns, 0},
        {"odd count takes the middle of the sorted values", {5ms, 1ms, 3ms}, 1ms, 5ms, 3ms, 3ms, 1632993ns,
         2'666'666'666'666u},
        // 2 x (4 s)^2 overflows 64 bits on its way; the sum is kept exactly.
        {"squares beyond 64 bits summed exactly", {0s, 8s}, 0s, 8s, 4s, 4s, 4s, 16'000'000'000'000'000'000u},
        {"variance beyond 64 bits saturates", {0s, 10s}, 0s, 10s, 5s, 5s, 4294967296ns,
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = c.values;
        const Statistics stats = Statistics::calculate(c.values);
        EXPECT_EQ(c.values, input);
        EXPECT_EQ(stats.min_ns, c.min);
        EXPECT_EQ(stats.max_ns, c.max);
        EXPECT_EQ(stats.avg_ns, c.avg);
        EXPECT_EQ(stats.med_ns, c.med);
        EXPECT_EQ(stats.std_dev_ns, c.std_dev);
        EXPECT_EQ(stats.var_ns, c.var);
    }
}

TEST(StatisticsTest, DebugText) {
    const std::vector<Duration> values = {1ms, 2ms, 3ms, 4ms};
    EXPECT_EQ(Statistics::calculate(values).to_debug_string(),
              "min/max/avg/med/std_dev/var = 1ms/4ms/2.5ms/2.5ms/1.118033ms/1250s");
}

TEST(StatisticsTest, JitterCountsOnlyRises) {
    const struct {
        const char* name;
        std::vector<Duration> values;
        std::vector<Duration> jitter;
    } cases[] = {
        {"fall then rise", {5ms, 3ms, 4ms}, {1ms}},
        {"equal neighbours", {3ms, 3ms}, {0ns}},
        {"empty", {}, {}},
        {"single", {7ms}, {}},
        {"order is kept, not sorted", {1ms, 2ms, 4ms, 3ms, 5ms}, {1ms, 2ms, 2ms}},
        {"only falls", {9ms, 6ms, 1ms}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Statistics::calculate_jitter(c.values), c.jitter);
    }
}

}  // namespace
