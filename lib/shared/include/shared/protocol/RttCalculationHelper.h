#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "shared/Duration.h"

namespace shared::protocol {

// What became of one UDP ping.
struct UdpPingOutcome {
    // Present when answered: the answer's arrival index plus the number of lost pings before
    // this one, so that it equals the ping's identifier unless answers were reordered.
    std::optional<std::uint32_t> arrival_position;
    // Sending instant minus the start of the sequence (zero if it lies before the start).
    Duration time{};
    // Present when answered: the answer's arrival minus its sending instant (zero if negative).
    std::optional<Duration> rtt;

    friend bool operator==(const UdpPingOutcome&, const UdpPingOutcome&) = default;
};

struct RttCalculationHelper {
    using Instant = std::chrono::steady_clock::time_point;
    // Ping identifier -> sending instant.
    using SentMap = std::unordered_map<std::uint32_t, Instant>;
    // One answer taken: its arrival index, which counts the answers taken in order of arrival,
    // from 0 (only the first answer to a ping that was sent takes one: a duplicate or an answer to
    // a ping not yet sent does not); when it arrived, by the kernel's receive stamp where the
    // datagram had one; and when the receiver read it.
    struct Answer {
        std::uint32_t arrival_index;
        Instant arrived;
        Instant read;
    };
    // Ping identifier -> its answer.
    using ReceivedMap = std::unordered_map<std::uint32_t, Answer>;

    // The steady instant at which a datagram read at `read` arrived, from its kernel receive stamp
    // on the wall clock: `read` less the stamp's age (the wall clock at the read less the stamp).
    // An age that is negative, or that puts the arrival before `earliest` (the wall clock stepped
    // between arrival and read), is no arrival: the read instant stands in for it, as it does
    // for a datagram without a stamp.
    static Instant arrival_instant(Instant read, std::chrono::nanoseconds wall_at_read,
                                   std::optional<std::chrono::nanoseconds> stamp, Instant earliest);

    // Call it once reception has ended: every sent ping is accounted for, and a sent ping
    // without an answer counts as lost, also when it trails the last answered one.
    // Identifiers that occur only in `received` are left out. Pure; the inputs are only read.
    static std::map<std::uint32_t, UdpPingOutcome> calculate_udp_rtts(Instant start, const SentMap& sent,
                                                                      const ReceivedMap& received);
};

}  // namespace shared::protocol
