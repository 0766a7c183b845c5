#include "shared/protocol/RttCalculationHelper.h"

#include <algorithm>
#include <vector>

namespace shared::protocol {

namespace {

Duration nonNegative(std::chrono::steady_clock::duration d) {
    return d < d.zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(d);
}

}  // namespace

RttCalculationHelper::Instant RttCalculationHelper::arrival_instant(Instant read, std::chrono::nanoseconds wall_at_read,
                                                                    std::optional<std::chrono::nanoseconds> stamp,
                                                                    Instant earliest) {
    if (!stamp) {
        return read;
    }
    const auto age = wall_at_read - *stamp;
    if (age < age.zero() || age > read - earliest) {
        return read;
    }
    return read - std::chrono::duration_cast<Instant::duration>(age);
}

std::map<std::uint32_t, UdpPingOutcome> RttCalculationHelper::calculate_udp_rtts(Instant start, const SentMap& sent,
                                                                                 const ReceivedMap& received) {
    // Pings after the last answered one are counted too: reception is over, so a missing answer
    // is a loss. Leaving them out would hide exactly the loss at the end of a series (with only
    // ping 0 answered the loss would read 0 %).
    std::vector<std::pair<std::uint32_t, Instant>> pings(sent.begin(), sent.end());
    std::sort(pings.begin(), pings.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::map<std::uint32_t, UdpPingOutcome> outcomes;
    std::uint32_t lostBefore = 0;
    for (const auto& [identifier, sentAt] : pings) {
        UdpPingOutcome outcome;
        outcome.time = nonNegative(sentAt - start);
        if (const auto answer = received.find(identifier); answer != received.end()) {
            const Answer& taken = answer->second;
            outcome.arrival_position = taken.arrival_index + lostBefore;
            // An arrival before its own ping was sent is a stamp the wall clock moved: the read
            // instant bounds the round trip instead.
            outcome.rtt = nonNegative((taken.arrived >= sentAt ? taken.arrived : taken.read) - sentAt);
        } else {
            ++lostBefore;
        }
        outcomes.emplace_hint(outcomes.end(), identifier, outcome);
    }
    return outcomes;
}

}  // namespace shared::protocol
