#include "shared/client/status/MeasurementStatus.h"

#include <cstdio>

#include "shared/FloatText.h"

namespace shared::client::status {

std::string_view to_string(MeasurementPhase phase) {
    switch (phase) {
        case MeasurementPhase::DownlinkPretest: return "downlink pretest";
        case MeasurementPhase::RttTcp: return "RTT TCP";
        case MeasurementPhase::RttUdp: return "RTT UDP";
        case MeasurementPhase::DownlinkTest: return "downlink test";
        case MeasurementPhase::UplinkPretest: return "uplink pretest";
        case MeasurementPhase::UplinkTest: return "uplink test";
        case MeasurementPhase::Init: break;
    }
    return "init";
}

namespace {

std::string twoDecimals(float value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
    return buffer;
}

}  // namespace

std::string MeasurementStatus::to_string() const {
    std::string out = "\nMeasurement status:\n    executing ";
    out += status::to_string(phase);
    out += " at " + twoDecimals(phase_progress) + "%\n    total progress: " + twoDecimals(total_progress) + "%";
    switch (phase) {
        case MeasurementPhase::RttTcp:
            if (rtt_tcp_avg_ns) {
                out += "    RTT TCP average: " + std::to_string(*rtt_tcp_avg_ns) + "ns";
            }
            break;
        case MeasurementPhase::RttUdp:
            if (rtt_udp_avg_ns) {
                out += "    RTT UDP average: " + std::to_string(*rtt_udp_avg_ns) + "ns";
            }
            break;
        case MeasurementPhase::DownlinkTest:
            if (downlink_bps) {
                out += "    downlink:\t" + float_to_text(*downlink_bps / 1'000'000.0f) + "mbps";
            }
            break;
        case MeasurementPhase::UplinkTest:
            if (uplink_bps) {
                out += "    uplink:\t" + float_to_text(*uplink_bps / 1'000'000.0f) + "mbps";
            }
            break;
        default:
            break;
    }
    return out;
}

}  // namespace shared::client::status
