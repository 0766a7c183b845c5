#include "tasks/RtpUtil.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tasks/RtpPayloadType.h"

namespace tervane::measurement_library {

namespace {

// The gain of the running jitter estimate (RFC 3550, section 6.4.1).
constexpr double JITTER_GAIN = 0.0625;

constexpr std::int64_t INT64_HIGHEST = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_LOWEST = std::numeric_limits<std::int64_t>::min();

// Timestamps come from the peer: whatever they hold, the sums saturate
// instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? INT64_HIGHEST : INT64_LOWEST;
    }
    return sum;
}

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? INT64_HIGHEST : INT64_LOWEST;
    }
    return difference;
}

std::int64_t magnitude(std::int64_t value) {
    if (value == INT64_LOWEST) {
        return INT64_HIGHEST;
    }
    return value < 0 ? -value : value;
}

// Truncation toward zero, held to the 64-bit range (a double beyond it has no
// defined conversion).
std::int64_t truncated(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 0x1p63) {
        return INT64_HIGHEST;
    }
    if (value < -0x1p63) {
        return INT64_LOWEST;
    }
    return static_cast<std::int64_t>(value);
}

// The first number of a stream: the one after the widest gap between the
// numbers received, counted round the wrap from 65535 to 0 (ties: the lowest).
// For a stream that did not wrap, and lost less than half of the numbers in
// between, that is the lowest number.
std::uint16_t firstSequence(const RtpPacketMap& packets) {
    constexpr std::uint32_t numberSpace = 1u << 16;
    std::uint16_t first = packets.begin()->first;
    std::uint32_t widestGap = packets.begin()->first + numberSpace - packets.rbegin()->first;
    std::uint16_t previous = packets.begin()->first;
    for (const auto& [sequence, data] : packets) {
        if (std::uint32_t gap = sequence - previous; gap > widestGap) {
            widestGap = gap;
            first = sequence;
        }
        previous = sequence;
    }
    return first;
}

}  // namespace

std::unique_ptr<RtpQoSResult> RtpUtil::calculateQoS(const RtpPacketMap* packets, std::uint64_t buffer,
                                                    std::uint16_t startSequence, int clockRate) {
    auto result = std::make_unique<RtpQoSResult>();
    if (packets == nullptr || packets->empty()) {
        return result;
    }
    result->numPackets = static_cast<std::int32_t>(packets->size());

    // Sequence order begins at startSequence and wraps from 65535 to 0.
    struct Entry {
        std::uint16_t sequence;
        const RtpControlData* data;
    };
    std::vector<Entry> inSequence;
    inSequence.reserve(packets->size());
    const auto firstInStream = packets->lower_bound(startSequence);
    for (auto it = firstInStream; it != packets->end(); ++it) {
        inSequence.push_back({it->first, it->second.get()});
    }
    for (auto it = packets->begin(); it != firstInStream; ++it) {
        inSequence.push_back({it->first, it->second.get()});
    }

    std::vector<RtpSequence> byArrival;
    byArrival.reserve(inSequence.size());
    double jitter = 0;
    std::int64_t jitterSum = 0;
    std::int64_t excessSum = 0;
    const RtpControlData* previous = nullptr;
    for (const auto& [sequence, current] : inSequence) {
        if (previous == nullptr) {
            result->jitterBySequence[sequence] = 0;
        } else {
            const auto arrivalInterval = static_cast<std::int64_t>(current->arrivalTime - previous->arrivalTime);
            // Modulo 2^32, so a timestamp that wrapped still gives the short step forward.
            const std::int64_t timestampInterval =
                static_cast<std::int32_t>(current->packet->timestamp - previous->packet->timestamp);
            // Without a clock rate no timestamp says anything about time; the
            // arrival interval then stands in, and every timing figure stays 0.
            const std::int64_t announcedInterval =
                clockRate == 0 ? arrivalInterval
                               : truncated(static_cast<double>(timestampInterval) / clockRate * 1000 * 1000000);
            const std::int64_t transitDifference = magnitude(saturatingSubtract(arrivalInterval, announcedInterval));
            result->maxDelta = std::max(result->maxDelta, transitDifference);
            result->skew = saturatingAdd(result->skew, saturatingSubtract(announcedInterval, arrivalInterval));
            if (arrivalInterval > 0 && static_cast<std::uint64_t>(arrivalInterval) > buffer) {
                ++result->intervalsOverBuffer;
                excessSum = saturatingAdd(
                    excessSum, static_cast<std::int64_t>(static_cast<std::uint64_t>(arrivalInterval) - buffer));
            }
            jitter += (static_cast<double>(transitDifference) - jitter) * JITTER_GAIN;
            result->jitterBySequence[sequence] = jitter;
            const std::int64_t wholeJitter = truncated(jitter);
            result->maxJitter = std::max(result->maxJitter, wholeJitter);
            jitterSum = saturatingAdd(jitterSum, wholeJitter);
        }
        byArrival.push_back({sequence, current->arrivalTime});
        previous = current;
    }
    result->meanJitter = jitterSum / result->numPackets;
    result->meanExcessOverBuffer = result->intervalsOverBuffer != 0 ? excessSum / result->intervalsOverBuffer : 0;

    // Packets that arrived at the same instant all count, in sequence order.
    std::stable_sort(byArrival.begin(), byArrival.end(),
                     [](const RtpSequence& a, const RtpSequence& b) { return a.arrivalTime < b.arrivalTime; });

    // The k-th packet to arrive is expected to be the k-th in sequence order
    // of the packets received, so a lost packet shifts nothing after it. The
    // packet after a gap (or the first one, when the stream does not open
    // with startSequence) is one sequence error even in its place, and begins
    // the next run.
    std::int32_t run = 0;
    std::int32_t shortestRun = 0;
    std::int32_t longestRun = 0;
    const auto closeRun = [&] {
        longestRun = std::max(longestRun, run);
        if (run >= 2 && (shortestRun == 0 || shortestRun > run)) {
            shortestRun = run;
        }
    };
    for (std::size_t k = 0; k < byArrival.size(); ++k) {
        const std::uint16_t expected = inSequence[k].sequence;
        const auto follower = k == 0 ? startSequence : static_cast<std::uint16_t>(inSequence[k - 1].sequence + 1);
        if (byArrival[k].sequenceNumber != expected) {
            ++result->sequenceErrors;
            closeRun();
            run = 0;
        } else if (expected != follower) {
            ++result->sequenceErrors;
            closeRun();
            run = 1;
        } else {
            ++run;
        }
    }
    closeRun();
    result->longSequence = longestRun;
    result->shortSequence = shortestRun != 0 ? shortestRun : longestRun;
    result->clockRate = clockRate;
    return result;
}

std::unique_ptr<RtpQoSResult> RtpUtil::calculateQoS(const RtpPacketMap* packets, std::uint64_t buffer,
                                                    std::uint16_t startSequence) {
    if (packets == nullptr || packets->empty()) {
        return std::make_unique<RtpQoSResult>();
    }
    const int payloadType = packets->at(startSequence)->packet->payloadType;
    return calculateQoS(packets, buffer, startSequence, RtpPayloadType::fromPayloadType(payloadType).clockRate);
}

std::unique_ptr<RtpQoSResult> RtpUtil::calculateQoS(const RtpPacketMap* packets, std::uint64_t buffer) {
    if (packets == nullptr || packets->empty()) {
        return std::make_unique<RtpQoSResult>();
    }
    return calculateQoS(packets, buffer, firstSequence(*packets));
}

}  // namespace tervane::measurement_library
