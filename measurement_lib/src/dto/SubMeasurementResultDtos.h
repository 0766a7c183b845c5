#pragma once

// The entries of an LMAP report result and the numeric form of the speed
// task's result. Member names are the JSON keys; the JSON is in
// json/SpeedResultJson.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tasks/VylTaskResult.h"

namespace tervane::measurement_library {

// Base of the report's sub-results; "deserialize_type" names the subclass.
class SubMeasurementResult {
public:
    explicit SubMeasurementResult(std::string deserialize_type);
    virtual ~SubMeasurementResult();

    std::string deserialize_type;
    std::optional<std::string> status;  // "FINISHED" once filled
    std::optional<uint64_t> relative_start_time_ns;
    std::optional<uint64_t> relative_end_time_ns;
};

// One throughput sample.
struct SpeedMeasurementRawDataItemDto {
    int32_t stream_id = 0;
    uint64_t relative_time_ns = 0;
    uint64_t bytes = 0;
    uint64_t bytes_including_slow_start = 0;  // always 0
};

struct RttInfoDto {
    int32_t packet_size = 0;
    int32_t num_missing = 0;
    int32_t num_error = 0;
    int32_t num_received = 0;
    int32_t num_sent = 0;
    uint64_t average_ns = 0;
    uint64_t median_ns = 0;
    uint64_t min_ns = 0;
    uint64_t max_ns = 0;
    uint64_t standard_deviation_ns = 0;
    std::optional<uint32_t> requested_num_packets;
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
};

struct RttDto {
    uint64_t rtt_ns = 0;
    uint64_t relative_time_ns = 0;
};

struct RttTcpInfoDto : RttInfoDto {
    std::vector<RttDto> rtts;
};

struct RttUdpDto {
    uint64_t rtt_ns = 0;
    uint64_t relative_time_ns = 0;
    std::optional<bool> l;      // lost
    std::optional<bool> o;      // out of order
    std::optional<uint32_t> i;  // identifier
};

struct RttUdpInfoDto : RttInfoDto {
    std::vector<RttUdpDto> rtts;
    float packet_loss = 0;
    uint32_t num_lost = 0;
    uint32_t num_out_of_order = 0;
};

struct TrafficDto {
    std::optional<uint64_t> bytes_rx;
    std::optional<uint64_t> bytes_tx;
};

struct ConnectionInfoDto {
    std::optional<std::string> address;
    std::optional<int32_t> port;
    std::optional<bool> encrypted;
    std::optional<int32_t> requested_num_streams_download;
    std::optional<int32_t> requested_num_streams_upload;
    std::optional<int32_t> actual_num_streams_download;
    std::optional<int32_t> actual_num_streams_upload;
    // Held total, download, upload; written total, upload, download.
    std::optional<TrafficDto> agent_interface_total_traffic;
    std::optional<TrafficDto> agent_interface_download_measurement_traffic;
    std::optional<TrafficDto> agent_interface_upload_measurement_traffic;
    std::optional<std::vector<ConnectionStreamInfoDto>> rtt_stream_info;
    std::optional<std::vector<ConnectionStreamInfoDto>> download_stream_info;
    std::optional<std::vector<ConnectionStreamInfoDto>> upload_stream_info;
};

// The "speed_result" entry of the report, built from the speed task's result.
// Every decimal text of the result is parsed on its own; a text that is no
// number leaves its member as it was, so construction never fails.
class SpeedMeasurementResult : public SubMeasurementResult {
public:
    // Null leaves everything empty apart from the type text.
    explicit SpeedMeasurementResult(const VylTaskResult* result);
    ~SpeedMeasurementResult() override;

    void parseRttTcpInfo(const RttTcpInfo& info, std::unique_ptr<RttTcpInfoDto>& target) const;
    void parseRttUdpInfo(const RttUdpInfo& info, std::unique_ptr<RttUdpInfoDto>& target) const;
    void parseRttInfo(const RttInfo& info, RttInfoDto* target) const;

    std::optional<uint64_t> bytes_download;
    std::optional<uint64_t> bytes_download_including_slow_start;
    std::optional<uint64_t> bytes_upload;
    std::optional<uint64_t> bytes_upload_including_slow_start;
    std::optional<uint64_t> duration_rtt_ns;
    std::optional<uint64_t> duration_rtt_tcp_ns;
    std::optional<uint64_t> duration_download_ns;
    std::optional<uint64_t> duration_upload_ns;
    std::optional<uint64_t> relative_start_time_download_ns;
    std::optional<uint64_t> relative_start_time_upload_ns;
    std::vector<SpeedMeasurementRawDataItemDto> download_raw_data;
    std::vector<SpeedMeasurementRawDataItemDto> upload_raw_data;
    std::unique_ptr<RttUdpInfoDto> rtt_info;
    std::unique_ptr<RttTcpInfoDto> rtt_tcp_info;
    std::optional<ConnectionInfoDto> connection_info;
};

}  // namespace tervane::measurement_library
