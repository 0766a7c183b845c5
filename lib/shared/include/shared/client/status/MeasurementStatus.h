#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/client/status/MeasurementPhase.h"

namespace shared::client::status {

// One progress record, moved from the phases through an unbounded queue to the status
// forwarder, which owns it from then on.
struct MeasurementStatus {
    MeasurementPhase phase = MeasurementPhase::Init;
    // Percent, 0 to 100.
    float phase_progress = 0.0f;
    float total_progress = 0.0f;
    // Only in the record that closes the RTT TCP phase.
    std::optional<std::uint64_t> rtt_tcp_avg_ns;
    // No step of this client fills it.
    std::optional<std::uint64_t> rtt_udp_avg_ns;
    // Bits per second, in records of the downlink and uplink tests.
    std::optional<float> downlink_bps;
    std::optional<float> uplink_bps;

    // The diagnostic text, starting with a line break and ending without one:
    // "\nMeasurement status:\n    executing downlink test at 50.00%\n    total progress: 62.50%    downlink:\t94mbps"
    std::string to_string() const;

    friend bool operator==(const MeasurementStatus&, const MeasurementStatus&) = default;
};

}  // namespace shared::client::status
