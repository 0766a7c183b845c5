// The statistics of a received RTP stream, over packet sequences as the
// receiver records them.

#include "tasks/RtpUtil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tasks/RtpPayloadType.h"

namespace tervane::measurement_library {
namespace {

constexpr std::uint64_t MS = 1000000;

struct Arrival {
    std::uint16_t sequence;
    std::uint32_t timestamp;
    std::uint64_t arrivalTime;
    int payloadType = RtpPayloadType::PCMA.payloadType;
};

// Records the packets in the order given, as the VoIP receiver does: a second
// packet with the same number replaces the first.
RtpPacketMap received(const std::vector<Arrival>& arrivals) {
    RtpPacketMap packets;
    for (const Arrival& arrival : arrivals) {
        auto packet = std::make_shared<MinimalRtpPacket>();
        packet->payloadType = arrival.payloadType;
        packet->sequenceNumber = arrival.sequence;
        packet->timestamp = arrival.timestamp;
        packet->ssrc = 7;
        auto data = std::make_unique<RtpControlData>();
        data->packet = std::move(packet);
        data->arrivalTime = arrival.arrivalTime;
        packets[arrival.sequence] = std::move(data);
    }
    return packets;
}

// `count` packets from `first`, 160 timestamp units (20 ms at 8000 Hz) and
// 20 ms of arrival apart, plus `lateness` ns on each arrival interval.
std::vector<Arrival> evenStream(int count, std::uint16_t first = 0, std::uint32_t firstTimestamp = 0,
                                std::uint64_t lateness = 0) {
    std::vector<Arrival> arrivals;
    for (int i = 0; i < count; ++i) {
        arrivals.push_back({static_cast<std::uint16_t>(first + i), static_cast<std::uint32_t>(firstTimestamp + 160u * i),
                            1000 * MS + i * (20 * MS + lateness)});
    }
    return arrivals;
}

std::vector<Arrival> without(std::vector<Arrival> arrivals, std::uint16_t lost) {
    std::erase_if(arrivals, [&](const Arrival& a) { return a.sequence == lost; });
    return arrivals;
}

// Packet i (sequence number order[i]) arrives in slot i, 20 ms apart, with the
// timestamp its number announces.
std::vector<Arrival> arrivingAs(const std::vector<std::uint16_t>& order) {
    std::vector<Arrival> arrivals;
    for (std::size_t i = 0; i < order.size(); ++i) {
        arrivals.push_back({order[i], 160u * order[i], 1000 * MS + i * 20 * MS});
    }
    return arrivals;
}

struct Figures {
    std::int32_t numPackets = 0;
    std::int64_t maxJitter = 0;
    std::int64_t meanJitter = 0;
    std::int64_t skew = 0;
    std::int64_t maxDelta = 0;
    std::int32_t sequenceErrors = 0;
    std::int32_t shortSequence = 0;
    std::int32_t longSequence = 0;
    std::int32_t intervalsOverBuffer = 0;
    std::int64_t meanExcessOverBuffer = 0;
    std::int32_t clockRate = 0;
};

struct StreamCase {
    const char* name;
    std::vector<Arrival> arrivals;
    // Absent: the form that finds the start (and the clock rate) itself.
    std::optional<std::uint16_t> startSequence;
    std::optional<int> clockRate;
    std::uint64_t buffer;
    Figures expected;
};

void PrintTo(const StreamCase& streamCase, std::ostream* out) { *out << streamCase.name; }

const StreamCase streamCases[] = {
    {"none", {}, 0, 8000, 100 * MS, {}},
    {"one packet", evenStream(1), 0, 8000, 100 * MS, {.numPackets = 1, .shortSequence = 1, .longSequence = 1, .clockRate = 8000}},
    {"ten in order", evenStream(10), 0, 8000, 100 * MS,
     {.numPackets = 10, .shortSequence = 10, .longSequence = 10, .clockRate = 8000}},
    {"ten each 1000 ns late", evenStream(10, 0, 0, 1000), 0, 8000, 100 * MS,
     {.numPackets = 10, .maxJitter = 440, .meanJitter = 238, .skew = -9000, .maxDelta = 1000,
      .shortSequence = 10, .longSequence = 10, .clockRate = 8000}},
    // One error at the gap, not one for every packet after it.
    {"number 3 lost", without(evenStream(10), 3), 0, 8000, 100 * MS,
     {.numPackets = 9, .sequenceErrors = 1, .shortSequence = 3, .longSequence = 6, .clockRate = 8000}},
    {"reordered 0 2 1 3", arrivingAs({0, 2, 1, 3}), 0, 8000, 100 * MS,
     {.numPackets = 4, .maxJitter = 4692382, .meanJitter = 2403564, .skew = 0, .maxDelta = 40 * MS,
      .sequenceErrors = 2, .shortSequence = 1, .longSequence = 1, .clockRate = 8000}},
    // The late packet's negative arrival interval is not one over the buffer.
    {"reordered over a 30 ms buffer", arrivingAs({0, 2, 1, 3}), 0, 8000, 30 * MS,
     {.numPackets = 4, .maxJitter = 4692382, .meanJitter = 2403564, .skew = 0, .maxDelta = 40 * MS,
      .sequenceErrors = 2, .shortSequence = 1, .longSequence = 1, .intervalsOverBuffer = 2,
      .meanExcessOverBuffer = 10 * MS, .clockRate = 8000}},
    {"number 3 lost and 4 late", arrivingAs({0, 1, 2, 5, 4, 6}), 0, 8000, 100 * MS,
     {.numPackets = 6, .maxJitter = 3593750, .meanJitter = 1015625, .skew = 20 * MS, .maxDelta = 40 * MS,
      .sequenceErrors = 2, .shortSequence = 3, .longSequence = 3, .clockRate = 8000}},
    // The second copy of 2 (1 ms after the first) is the one kept.
    {"duplicate",
     {{0, 0, 0}, {1, 160, 20 * MS}, {2, 320, 40 * MS}, {2, 320, 41 * MS}, {3, 480, 60 * MS}},
     0, 8000, 100 * MS,
     {.numPackets = 4, .maxJitter = 121093, .meanJitter = 45898, .skew = 0, .maxDelta = 1 * MS,
      .shortSequence = 4, .longSequence = 4, .clockRate = 8000}},
    {"two at the same instant",
     {{0, 0, 0}, {1, 160, 20 * MS}, {2, 320, 40 * MS}, {3, 480, 40 * MS}, {4, 640, 80 * MS}},
     0, 8000, 100 * MS,
     {.numPackets = 5, .maxJitter = 2421875, .meanJitter = 734375, .skew = 0, .maxDelta = 20 * MS,
      .shortSequence = 5, .longSequence = 5, .clockRate = 8000}},
    {"sequence wraps", evenStream(4, 65534), 65534, 8000, 100 * MS,
     {.numPackets = 4, .shortSequence = 4, .longSequence = 4, .clockRate = 8000}},
    // The start found is the number after the widest gap, 65534, not the lowest, 0.
    {"sequence wraps, start found", evenStream(4, 65534), std::nullopt, std::nullopt, 100 * MS,
     {.numPackets = 4, .shortSequence = 4, .longSequence = 4, .clockRate = 8000}},
    {"timestamp wraps", evenStream(6, 0, 0xFFFFFF60u), 0, 8000, 100 * MS,
     {.numPackets = 6, .shortSequence = 6, .longSequence = 6, .clockRate = 8000}},
    {"stream opens after the start", evenStream(5, 1000), 0, 8000, 100 * MS,
     {.numPackets = 5, .sequenceErrors = 1, .shortSequence = 5, .longSequence = 5, .clockRate = 8000}},
    {"clock rate of the payload type",
     {{5, 0, 0, 6}, {6, 320, 20 * MS, 6}, {7, 640, 40 * MS, 6}}, 5, std::nullopt, 100 * MS,
     {.numPackets = 3, .shortSequence = 3, .longSequence = 3, .clockRate = 16000}},
    // No static clock rate: -1 Hz turns the announced interval negative.
    {"dynamic payload type", {{0, 0, 0, 96}, {1, 160, 20 * MS, 96}}, 0, std::nullopt, 100 * MS,
     {.numPackets = 2, .maxJitter = 10001250000, .meanJitter = 5000625000, .skew = -160020000000,
      .maxDelta = 160020000000, .shortSequence = 2, .longSequence = 2, .clockRate = -1}},
    // Nothing to turn timestamps into time: no timing figure, but the
    // arrival intervals still count against the buffer.
    {"clock rate 0", {{0, 0, 0}, {1, 160, 200 * MS}, {2, 320, 210 * MS}}, 0, 0, 100 * MS,
     {.numPackets = 3, .shortSequence = 3, .longSequence = 3, .intervalsOverBuffer = 1,
      .meanExcessOverBuffer = 100 * MS, .clockRate = 0}},
};

class RtpStatistics : public testing::TestWithParam<StreamCase> {};

TEST_P(RtpStatistics, GivesTheFiguresOfTheStream) {
    const StreamCase& c = GetParam();
    const RtpPacketMap packets = received(c.arrivals);
    std::unique_ptr<RtpQoSResult> result;
    if (c.clockRate) {
        result = RtpUtil::calculateQoS(&packets, c.buffer, *c.startSequence, *c.clockRate);
    } else if (c.startSequence) {
        result = RtpUtil::calculateQoS(&packets, c.buffer, *c.startSequence);
    } else {
        result = RtpUtil::calculateQoS(&packets, c.buffer);
    }
    ASSERT_NE(result, nullptr);
    const Figures& e = c.expected;
    EXPECT_EQ(result->numPackets, e.numPackets);
    EXPECT_EQ(result->maxJitter, e.maxJitter);
    EXPECT_EQ(result->meanJitter, e.meanJitter);
    EXPECT_EQ(result->skew, e.skew);
    EXPECT_EQ(result->maxDelta, e.maxDelta);
    EXPECT_EQ(result->sequenceErrors, e.sequenceErrors);
    EXPECT_EQ(result->shortSequence, e.shortSequence);
    EXPECT_EQ(result->longSequence, e.longSequence);
    EXPECT_EQ(result->intervalsOverBuffer, e.intervalsOverBuffer);
    EXPECT_EQ(result->meanExcessOverBuffer, e.meanExcessOverBuffer);
    EXPECT_EQ(result->clockRate, e.clockRate);
    EXPECT_EQ(result->jitterBySequence.size(), packets.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, RtpStatistics, testing::ValuesIn(streamCases),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(RtpStatistics, RecordsTheJitterEstimateAfterEachPacket) {
    const RtpPacketMap packets = received(evenStream(3, 0, 0, 1000));
    const auto result = RtpUtil::calculateQoS(&packets, 100 * MS, 0, 8000);
    ASSERT_EQ(result->jitterBySequence.size(), 3u);
    EXPECT_EQ(result->jitterBySequence.at(0), 0.0);
    EXPECT_EQ(result->jitterBySequence.at(1), 62.5);
    EXPECT_EQ(result->jitterBySequence.at(2), 121.09375);
}

TEST(RtpStatistics, GivesZeroFiguresWithoutPacketsInEveryForm) {
    const RtpPacketMap empty;
    for (const RtpPacketMap* packets : {static_cast<const RtpPacketMap*>(nullptr), &empty}) {
        SCOPED_TRACE(packets == nullptr ? "null" : "empty");
        std::vector<std::unique_ptr<RtpQoSResult>> results;
        results.push_back(RtpUtil::calculateQoS(packets, 1, 0, 8000));
        results.push_back(RtpUtil::calculateQoS(packets, 1, 0));
        results.push_back(RtpUtil::calculateQoS(packets, 1));
        for (const auto& result : results) {
            EXPECT_EQ(result->numPackets, 0);
            EXPECT_EQ(result->longSequence, 0);
            EXPECT_EQ(result->clockRate, 0);
            EXPECT_TRUE(result->jitterBySequence.empty());
        }
    }
}

TEST(RtpStatistics, RefusesAStartThatWasNotReceivedWhenItNeedsItsPayloadType) {
    const RtpPacketMap packets = received(evenStream(3, 10));
    EXPECT_THROW(RtpUtil::calculateQoS(&packets, 100 * MS, 9), std::out_of_range);
    EXPECT_NO_THROW(RtpUtil::calculateQoS(&packets, 100 * MS, 9, 8000));
}

// Timestamps come from the peer; whatever they say, the sums stay in range.
TEST(RtpStatistics, SaturatesOnTimestampsThatJumpAsFarAsTheyCan) {
    std::vector<Arrival> arrivals;
    for (std::uint16_t i = 0; i < 20; ++i) {
        arrivals.push_back({i, (i % 2) != 0 ? 0x80000000u : 0u, i * 1000u});
    }
    const RtpPacketMap packets = received(arrivals);
    const auto result = RtpUtil::calculateQoS(&packets, 0, 0, 1);
    EXPECT_EQ(result->skew, std::numeric_limits<std::int64_t>::min());
    EXPECT_GT(result->maxDelta, 0);
    EXPECT_GE(result->maxJitter, 0);
    EXPECT_EQ(result->longSequence, 20);
}

TEST(RtpPayloadType, MapsEveryNumberToItsStaticType) {
    struct Case {
        int number;
        const RtpPayloadType* type;
    };
    const Case cases[] = {
        {0, &RtpPayloadType::PCMU},     {3, &RtpPayloadType::GSM},      {4, &RtpPayloadType::G723},
        {5, &RtpPayloadType::DVI4_8},   {6, &RtpPayloadType::DVI4_16},  {7, &RtpPayloadType::LPC},
        {8, &RtpPayloadType::PCMA},     {9, &RtpPayloadType::G722},     {10, &RtpPayloadType::L16_1},
        {11, &RtpPayloadType::L16_2},   {12, &RtpPayloadType::QCELP},   {13, &RtpPayloadType::CN},
        {14, &RtpPayloadType::MPA},     {15, &RtpPayloadType::G728},    {16, &RtpPayloadType::DVI4_11},
        {17, &RtpPayloadType::DVI4_22}, {18, &RtpPayloadType::G729},    {25, &RtpPayloadType::CELB},
        {26, &RtpPayloadType::JPEG},    {28, &RtpPayloadType::NV},      {31, &RtpPayloadType::H261},
        {32, &RtpPayloadType::MPV},     {33, &RtpPayloadType::MP2T},    {34, &RtpPayloadType::H263},
    };
    for (int number = -2; number <= 130; ++number) {
        SCOPED_TRACE(number);
        const RtpPayloadType* expected = &RtpPayloadType::UNKNOWN;
        for (const Case& c : cases) {
            if (c.number == number) {
                expected = c.type;
            }
        }
        EXPECT_EQ(&RtpPayloadType::fromPayloadType(number), expected);
    }
    EXPECT_EQ(RtpPayloadType::L16_1.channels, 2);
    EXPECT_EQ(RtpPayloadType::L16_2.channels, 1);
    EXPECT_EQ(RtpPayloadType::L16_1.clockRate, 44100);
    EXPECT_EQ(RtpPayloadType::DVI4_22.clockRate, 22050);
    EXPECT_EQ(RtpPayloadType::MP2T.mediaType, RtpPayloadType::AUDIO_VIDEO);
    EXPECT_EQ(RtpPayloadType::H263.mediaType, RtpPayloadType::VIDEO);
    EXPECT_EQ(RtpPayloadType::UNKNOWN.clockRate, -1);
    EXPECT_EQ(RtpPayloadType::UNKNOWN.mediaType, RtpPayloadType::NONE);
}

}  // namespace
}  // namespace tervane::measurement_library
