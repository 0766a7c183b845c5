#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/Duration.h"
#include "shared/client/result/Statistics.h"

namespace shared::client::result {

// The records of the result document. Plain values: filled by the measurement steps, moved
// into one MeasurementResult, written once with to_json and dropped.

struct PhaseDurationInfo {
    // Start of the phase relative to the start of the measurement.
    std::optional<Duration> relative_start_time_ns;
    std::optional<Duration> duration_ns;
    friend bool operator==(const PhaseDurationInfo&, const PhaseDurationInfo&) = default;
};

// One end of a connection as one side sees it.
struct ConnectionStreamInfoParameter {
    std::optional<std::string> local_ip;
    std::optional<std::uint16_t> local_port;
    std::optional<std::string> remote_ip;
    std::optional<std::uint16_t> remote_port;
    friend bool operator==(const ConnectionStreamInfoParameter&, const ConnectionStreamInfoParameter&) = default;
};

struct ConnectionStreamInfo {
    // The connection as the client sees it.
    std::optional<ConnectionStreamInfoParameter> client;
    // The connection as the server reported it.
    std::optional<ConnectionStreamInfoParameter> server;
    friend bool operator==(const ConnectionStreamInfo&, const ConnectionStreamInfo&) = default;
};

struct RttResult {
    std::optional<PhaseDurationInfo> duration_info;
    std::optional<std::uint32_t> num_requested;
    // Pings accounted for in the result.
    std::optional<std::uint32_t> num_sent;
    std::optional<Statistics> rtt_stats;
    std::optional<Statistics> jitter_stats;
    // One element per connection that took part, in the order their acknowledgements came.
    std::optional<std::vector<ConnectionStreamInfo>> connection_stream_info;
    friend bool operator==(const RttResult&, const RttResult&) = default;
};

struct RttInfo {
    // Sending time relative to the start of the ping sequence.
    Duration time_ns{};
    Duration rtt_ns{};
    friend bool operator==(const RttInfo&, const RttInfo&) = default;
};

struct RttTcpResult {
    std::optional<RttResult> rtt_result;
    std::optional<std::vector<RttInfo>> rtts;
    friend bool operator==(const RttTcpResult&, const RttTcpResult&) = default;
};

struct RttUdpInfo {
    // Absent for a lost ping.
    std::optional<RttInfo> rtt_info;
    // Lost: no answer arrived.
    bool l = false;
    // Out of order: the answer arrived at another position than the ping's own.
    bool o = false;
    // Position at which the answer arrived; absent for a lost ping.
    std::optional<std::uint32_t> i;
    friend bool operator==(const RttUdpInfo&, const RttUdpInfo&) = default;
};

struct RttUdpResult {
    std::optional<RttResult> rtt_result;
    // Fraction (0 to 1, not percent) of lost pings among those accounted for.
    std::optional<float> packet_loss;
    std::optional<std::uint32_t> num_lost;
    std::optional<std::uint32_t> num_out_of_order;
    // One element per ping accounted for, in ascending ping identifier.
    std::optional<std::vector<RttUdpInfo>> rtts;
    friend bool operator==(const RttUdpResult&, const RttUdpResult&) = default;
};

struct ThroughputStreamResult {
    // Time since that connection's test started.
    Duration time_ns{};
    // Bytes moved on that connection up to that time.
    std::uint64_t b = 0;
    friend bool operator==(const ThroughputStreamResult&, const ThroughputStreamResult&) = default;
};

struct ThroughputResult {
    std::optional<PhaseDurationInfo> duration_info;
    std::optional<Duration> pretest_duration_ns;
    // Bytes over all connections.
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint64_t> bps;
    // Samples per connection (runner) index, written in ascending index order.
    std::optional<std::map<std::uint8_t, std::vector<ThroughputStreamResult>>> raw_data;
    std::optional<std::vector<ConnectionStreamInfo>> connection_stream_info;
    friend bool operator==(const ThroughputResult&, const ThroughputResult&) = default;
};

// The keys of the phases in the result document; "errors" names failed phases by them.
inline constexpr const char* phaseKeyDownlinkPretest = "dl_pretest";
inline constexpr const char* phaseKeyRttTcp = "rtt_tcp";
inline constexpr const char* phaseKeyRttUdp = "rtt_udp";
inline constexpr const char* phaseKeyDownlink = "dl";
inline constexpr const char* phaseKeyUplinkPretest = "ul_pretest";
inline constexpr const char* phaseKeyUplink = "ul";

// A phase that did not run, was skipped or failed leaves its part absent.
struct MeasurementResult {
    std::optional<RttTcpResult> rtt_tcp;
    std::optional<RttUdpResult> rtt_udp;
    std::optional<ThroughputResult> dl;
    std::optional<ThroughputResult> ul;
    // (phase key, error text) of every phase that failed, in the order the phases ran; a
    // failed phase does not fail the run, so this is how its caller learns of it. Written as
    // the object "errors" only when not empty. Skipped and disabled phases are not here.
    std::vector<std::pair<std::string, std::string>> errors;
    friend bool operator==(const MeasurementResult&, const MeasurementResult&) = default;
};

// The result document: compact JSON, keys in field order, flattened parts in place, absent
// optionals left out (written as null only inside the two connection records).
std::string to_json(const MeasurementResult& result);
// Appends to `out`, so that a caller can write into a buffer it has sized already.
void write_json(const MeasurementResult& result, std::string& out);

// The JSON of the single records, for callers that log or send one part on its own.
std::string to_json(const ConnectionStreamInfo& info);

// Debug form used in log lines: ConnectionStreamInfo { client: Some(...), server: None }.
std::string to_debug_string(const ConnectionStreamInfo& info);

}  // namespace shared::client::result
