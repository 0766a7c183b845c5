#pragma once

// Results of the QoS tests. Each test creates its result value-initialised,
// fills the base part with BaseTask::fillBaseResult and then the members it
// measured; what a test does not set keeps its default. Member names are the
// JSON keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tasks/TaskResult.h"

namespace tervane::measurement_library {

class TcpTaskResult : public TaskResult {
public:
    ~TcpTaskResult() override;

    uint16_t tcp_objective_in_port = 0;
    uint16_t tcp_objective_out_port = 0;
    std::string tcp_result_in;
    std::string tcp_result_out;
    std::string tcp_result_in_response;
    std::string tcp_result_out_response;
};

class UdpTaskResult : public TaskResult {
public:
    ~UdpTaskResult() override;

    uint64_t udp_result_out_num_packets = 0;
    uint64_t udp_result_out_packet_loss_rate = 0;  // whole percent, fraction truncated
    uint64_t udp_result_out_rtt_avg_ns = 0;
    // Packet number (decimal text) to its round-trip time in nanoseconds.
    std::map<std::string, unsigned long long> udp_result_out_rtts;
    uint64_t udp_result_out_response_num_packets = 0;
    uint64_t udp_objective_out_num_packets = 0;
    uint32_t udp_objective_out_port = 0;
    uint64_t udp_objective_delay = 0;
    uint64_t udp_objective_timeout = 0;
};

class SipTaskResult : public TaskResult {
public:
    ~SipTaskResult() override;

    // The configuration's texts as received, numbers included.
    std::string sip_objective_port;
    std::string sip_objective_count;
    std::string sip_objective_from;
    std::string sip_objective_to;
    std::string sip_objective_call_duration;
    std::string sip_objective_via;
    float sip_result_ccsr = 0;
    float sip_result_cssr = 0;
    float sip_result_dcr = 0;
    std::string sip_result;  // a copy of status
};

class NonTransparentProxyTaskResult : public TaskResult {
public:
    ~NonTransparentProxyTaskResult() override;

    uint16_t nontransproxy_objective_port = 0;
    std::string nontransproxy_objective_request;
    std::string nontransproxy_result_response;
    std::string nontransproxy_result;
};

class VoipTaskResult : public TaskResult {
public:
    ~VoipTaskResult() override;

    uint32_t voip_objective_payload = 0;
    uint64_t voip_objective_buffer = 0;
    uint32_t voip_objective_out_port = 0;
    uint64_t voip_objective_call_duration = 0;
    uint32_t voip_objective_bits_per_sample = 0;
    uint32_t voip_objective_sample_rate = 0;
    uint64_t voip_objective_delay = 0;
    std::string voip_result_status;
    int64_t voip_result_in_max_jitter = 0;
    int64_t voip_result_in_mean_jitter = 0;
    uint64_t voip_result_in_max_delta = 0;  // unsigned, unlike the outgoing one
    uint64_t voip_result_in_num_packets = 0;
    int64_t voip_result_in_skew = 0;
    int64_t voip_result_out_max_jitter = 0;
    int64_t voip_result_out_mean_jitter = 0;
    int64_t voip_result_out_max_delta = 0;
    uint64_t voip_result_out_num_packets = 0;
    int64_t voip_result_out_skew = 0;
    uint64_t voip_result_in_sequence_error = 0;
    uint64_t voip_result_out_sequence_error = 0;
    uint64_t voip_result_in_short_seq = 0;
    uint64_t voip_result_out_short_seq = 0;
    uint64_t voip_result_in_long_seq = 0;
    uint64_t voip_result_out_long_seq = 0;
};

// One answer record of a DNS query.
struct DnsEntry {
    std::string dns_result_address;
    uint64_t dns_result_ttl = 0;
};

class DnsTaskResult : public TaskResult {
public:
    ~DnsTaskResult() override;

    std::string dns_objective_host;
    std::optional<std::string> dns_objective_dns_record;
    std::optional<std::string> dns_objective_resolver;
    std::optional<std::string> dns_result_info;
    std::optional<std::string> dns_result_status;
    uint32_t dns_result_entries_found = 0;
    std::optional<uint64_t> dns_result_duration;
    std::vector<DnsEntry> dns_result_entries;
};

// One hop of a traceroute; written time first, without ttlExceeded.
struct PathElement {
    std::string host;
    uint64_t time = 0;
    // A router on the way answered (the walk goes on); steers the walk only.
    bool ttlExceeded = false;
};

class TracerouteTaskResult : public TaskResult {
public:
    ~TracerouteTaskResult() override;

    std::string traceroute_result_status;
    std::optional<uint64_t> traceroute_result_duration;
    std::optional<uint64_t> traceroute_result_hops;
    std::vector<PathElement> traceroute_result_details;
    std::optional<uint16_t> traceroute_objective_max_hops;
    std::optional<std::string> traceroute_objective_host;
};

class HttpProxyTaskResult : public TaskResult {
public:
    ~HttpProxyTaskResult() override;

    std::optional<std::string> http_objective_range;
    std::optional<std::string> http_objective_url;
    std::optional<std::string> http_result_hash;
    std::optional<std::string> http_result_status;
    std::optional<std::string> http_result_length;
    std::optional<std::string> http_result_header;
};

}  // namespace tervane::measurement_library
