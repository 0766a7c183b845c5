#pragma once

// The speed-test client's result document as the speed task reads it. Every
// member is optional: a member that is missing, null or of another kind than
// expected is simply absent, never an error of the document.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervane::measurement_library {

struct ZeptConnectionStreamInfoParameter {
    std::optional<std::string> local_ip;
    std::optional<uint16_t> local_port;
    std::optional<std::string> remote_ip;
    std::optional<uint16_t> remote_port;
};

struct ZeptConnectionStreamInfo {
    std::optional<ZeptConnectionStreamInfoParameter> client;
    std::optional<ZeptConnectionStreamInfoParameter> server;
};

struct ZeptRttBaseResult {
    std::optional<uint64_t> relative_start_time_ns;
    std::optional<uint64_t> duration_ns;
    std::optional<uint64_t> rtt_min_ns;
    std::optional<uint64_t> rtt_max_ns;
    std::optional<uint64_t> rtt_avg_ns;
    std::optional<uint64_t> rtt_med_ns;
    std::optional<uint64_t> rtt_std_dev_ns;
    std::optional<uint64_t> rtt_var_ns;
    std::optional<uint64_t> jitter_min_ns;
    std::optional<uint64_t> jitter_max_ns;
    std::optional<uint64_t> jitter_avg_ns;
    std::optional<uint64_t> jitter_med_ns;
    std::optional<uint64_t> jitter_std_dev_ns;
    std::optional<uint64_t> jitter_var_ns;
    std::optional<uint32_t> num_sent;
    std::optional<uint32_t> num_requested;
    std::optional<std::vector<ZeptConnectionStreamInfo>> connection_stream_info;
};

struct ZeptRttInfo {
    std::optional<uint64_t> time_ns;
    std::optional<uint64_t> rtt_ns;
};

struct ZeptRttTcpResult : ZeptRttBaseResult {
    std::optional<std::vector<ZeptRttInfo>> rtts;
};

struct ZeptRttUdpInfo {
    std::optional<uint64_t> time_ns;
    std::optional<uint64_t> rtt_ns;
    std::optional<bool> l;  // lost
    std::optional<bool> o;  // out of order
    std::optional<uint32_t> i;
};

struct ZeptRttUdpResult : ZeptRttBaseResult {
    std::optional<std::vector<ZeptRttUdpInfo>> rtts;
    std::optional<float> packet_loss;
    std::optional<uint32_t> num_lost;
    std::optional<uint32_t> num_out_of_order;
};

struct ZeptThroughputStreamResult {
    std::optional<uint64_t> time_ns;
    std::optional<uint64_t> b;
};

struct ZeptThroughputResult {
    std::optional<uint64_t> relative_start_time_ns;
    std::optional<uint64_t> duration_ns;
    std::optional<uint64_t> pretest_duration_ns;
    std::optional<uint64_t> bytes;
    std::optional<uint64_t> bps;
    // Samples per connection; the keys are the connections' numbers as texts.
    std::optional<std::map<std::string, std::vector<ZeptThroughputStreamResult>>> raw_data;
    std::optional<std::vector<ZeptConnectionStreamInfo>> connection_stream_info;
};

struct ZeptMeasurementResult {
    std::optional<ZeptRttTcpResult> rtt_tcp;
    std::optional<ZeptRttUdpResult> rtt_udp;
    std::optional<ZeptThroughputResult> dl;
    std::optional<ZeptThroughputResult> ul;
    // The failed phases the document's "errors" names, as (phase key, text),
    // in its order; a member whose value is no text is left out.
    std::vector<std::pair<std::string, std::string>> errors;
};

// Parses the document once and reads it leniently. Throws for text that is
// not JSON and for a document whose root is not an object.
ZeptMeasurementResult readZeptMeasurementResult(const std::string& document);

}  // namespace tervane::measurement_library
