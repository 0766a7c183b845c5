#include <gtest/gtest.h>

#include "shared/protocol/RttCalculationHelper.h"

namespace {

using namespace std::chrono_literals;
using shared::protocol::RttCalculationHelper;
using shared::protocol::UdpPingOutcome;

using Instant = RttCalculationHelper::Instant;
const Instant start = Instant{} + 100s;

// Ping k is sent at start + 10 ms * k; its answer, when there is one, comes 2 ms + k ms later
// with the given arrival index.
struct Answer {
    std::uint32_t identifier;
    std::uint32_t arrivalIndex;
};

struct Series {
    RttCalculationHelper::SentMap sent;
    RttCalculationHelper::ReceivedMap received;
};

Series series(std::uint32_t sentCount, std::initializer_list<Answer> answers) {
    Series s;
    for (std::uint32_t k = 0; k < sentCount; ++k) {
        s.sent[k] = start + 10ms * k;
    }
    for (const auto& a : answers) {
        const Instant at = start + 10ms * a.identifier + 2ms + 1ms * a.identifier;
        s.received[a.identifier] = {a.arrivalIndex, at, at};
    }
    return s;
}

// Positions per ping, -1 for a lost one, in ascending identifier.
std::vector<int> positions(const std::map<std::uint32_t, UdpPingOutcome>& outcomes) {
    std::vector<int> out;
    for (const auto& [identifier, outcome] : outcomes) {
        out.push_back(outcome.arrival_position ? static_cast<int>(*outcome.arrival_position) : -1);
    }
    return out;
}

TEST(RttCalculationTest, WorkedExampleWithReordering) {
    // Answers arrive for 0, 2, 1, 4 in that order; 3 is lost.
    const Series s = series(5, {{0, 0}, {2, 1}, {1, 2}, {4, 3}});
    const auto outcomes = RttCalculationHelper::calculate_udp_rtts(start, s.sent, s.received);
    EXPECT_EQ(positions(outcomes), (std::vector<int>{0, 2, 1, -1, 4}));
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(outcomes.at(1).time, 10ms);
    EXPECT_EQ(outcomes.at(1).rtt, 3ms);
    EXPECT_EQ(outcomes.at(3).time, 30ms);
    EXPECT_EQ(outcomes.at(3).rtt, std::nullopt);
    EXPECT_EQ(outcomes.at(4).rtt, 6ms);
}

TEST(RttCalculationTest, LossPatterns) {
    const struct {
        const char* name;
        Series series;
        std::vector<int> positions;
    } cases[] = {
        {"no answer at all", series(4, {}), {-1, -1, -1, -1}},
        {"all answered in order", series(3, {{0, 0}, {1, 1}, {2, 2}}), {0, 1, 2}},
        {"two answers swapped", series(4, {{0, 0}, {1, 2}, {2, 1}, {3, 3}}), {0, 2, 1, 3}},
        // A missing answer counts as a loss also when it trails the last answered ping.
        {"worked example without the answer to 4", series(5, {{0, 0}, {2, 1}, {1, 2}}), {0, 2, 1, -1, -1}},
        {"last three unanswered", series(6, {{0, 0}, {1, 1}, {2, 2}}), {0, 1, 2, -1, -1, -1}},
        {"only ping 0 answered", series(4, {{0, 0}}), {0, -1, -1, -1}},
        {"lost pings shift the positions of later answers", series(5, {{1, 0}, {3, 1}, {4, 2}}),
         {-1, 1, -1, 3, 4}},
        {"nothing sent", series(0, {}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcomes = RttCalculationHelper::calculate_udp_rtts(start, c.series.sent, c.series.received);
        EXPECT_EQ(positions(outcomes), c.positions);
    }
}

TEST(RttCalculationTest, AnswerForAPingNeverSentTakesAnArrivalIndex) {
    Series s = series(3, {{0, 0}});
    s.received[77] = {1, start + 5ms, start + 5ms};
    s.received[1] = {2, start + 15ms, start + 15ms};
    s.received[2] = {3, start + 25ms, start + 25ms};
    const auto outcomes = RttCalculationHelper::calculate_udp_rtts(start, s.sent, s.received);
    EXPECT_EQ(outcomes.count(77), 0u);
    // Each answer after the stray one sits one position higher and counts as out of order.
    EXPECT_EQ(positions(outcomes), (std::vector<int>{0, 2, 3}));
}

TEST(RttCalculationTest, NegativeTimesAreZero) {
    RttCalculationHelper::SentMap sent{{0, start - 1ms}, {1, start + 10ms}};
    RttCalculationHelper::ReceivedMap received{{0, {0, start + 1ms, start + 1ms}}, {1, {1, start + 5ms, start + 5ms}}};
    const auto outcomes = RttCalculationHelper::calculate_udp_rtts(start, sent, received);
    EXPECT_EQ(outcomes.at(0).time, 0ns);
    EXPECT_EQ(outcomes.at(0).rtt, 2ms);
    EXPECT_EQ(outcomes.at(1).time, 10ms);
    EXPECT_EQ(outcomes.at(1).rtt, 0ns);
}

// A round trip is timed by its answer's arrival; the read instant bounds it where the arrival
// cannot be right.
TEST(RttCalculationTest, RoundTripsRunToTheArrivalNotTheRead) {
    RttCalculationHelper::SentMap sent{{0, start}, {1, start + 10ms}};
    RttCalculationHelper::ReceivedMap received{
        // Arrived 1 ms after its ping, read 300 ms later by a client that was busy.
        {0, {0, start + 1ms, start + 301ms}},
        // An arrival before the ping left: the read instant stands.
        {1, {1, start + 9ms, start + 12ms}}};
    const auto outcomes = RttCalculationHelper::calculate_udp_rtts(start, sent, received);
    EXPECT_EQ(outcomes.at(0).rtt, 1ms);
    EXPECT_EQ(outcomes.at(1).rtt, 2ms);
}

// The arrival taken from a datagram's wall-clock stamp: its age at the read, taken off the read
// instant, unless the wall clock moved between the two so far that the age cannot be.
TEST(RttCalculationTest, ArrivalFromTheKernelStamp) {
    using std::chrono::nanoseconds;
    const Instant read = start + 2s;
    const nanoseconds wall = 1'700'000'000s;
    const struct {
        const char* name;
        std::optional<nanoseconds> stamp;
        Instant expected;
    } cases[] = {
        {"no stamp: the read instant", std::nullopt, read},
        {"stamped 300 ms before the read", wall - 300ms, read - 300ms},
        {"stamped at the read", wall, read},
        {"stamped at the earliest instant", wall - 2s, start},
        {"stamped after the read: the clock stepped back", wall + 1ms, read},
        {"stamped before the earliest instant: the clock stepped ahead", wall - 2s - 1ns, read},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RttCalculationHelper::arrival_instant(read, wall, c.stamp, start), c.expected) << c.name;
    }
}

}  // namespace
