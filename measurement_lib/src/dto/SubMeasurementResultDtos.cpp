#include "dto/SubMeasurementResultDtos.h"

#include <exception>
#include <utility>

namespace tervane::measurement_library {

namespace {

// Parsing follows std::stoi/stoll/stoull: leading blanks and a sign are taken,
// trailing characters ignored. A text that fails leaves the target untouched.

template <class Target>
void parseInt(const std::string& text, Target& target) {
    try {
        target = std::stoi(text, nullptr, 10);
    } catch (const std::exception&) {
    }
}

// The speed test's texts carry unsigned counts; a negative text is stored as
// the bit pattern std::stoll gives, unchanged.
template <class Target>
void parseLongLong(const std::string& text, Target& target) {
    try {
        target = static_cast<uint64_t>(std::stoll(text, nullptr, 10));
    } catch (const std::exception&) {
    }
}

void parseUnsignedLongLong(const std::string& text, uint64_t& target) {
    try {
        target = std::stoull(text, nullptr, 10);
    } catch (const std::exception&) {
    }
}

// Stream counts the engine does not report are taken as the four it runs by default.
int32_t streamCountOrDefault(const std::string& text) {
    constexpr int32_t defaultStreams = 4;
    std::optional<int32_t> count;
    parseInt(text, count);
    return count.value_or(defaultStreams);
}

std::vector<SpeedMeasurementRawDataItemDto> rawDataItems(const std::vector<ThroughputStreamInfo>& samples) {
    std::vector<SpeedMeasurementRawDataItemDto> items;
    items.reserve(samples.size());
    for (const ThroughputStreamInfo& sample : samples) {
        SpeedMeasurementRawDataItemDto item;
        item.stream_id = sample.streamId;
        parseLongLong(sample.relativeTimeNs, item.relative_time_ns);
        parseLongLong(sample.bytes, item.bytes);
        items.push_back(item);
    }
    return items;
}

TrafficDto trafficOf(const InterfaceTraffic& counts) {
    TrafficDto traffic;
    traffic.bytes_rx = counts.rxBytes.value_or(0);
    traffic.bytes_tx = counts.txBytes.value_or(0);
    return traffic;
}

}  // namespace

SubMeasurementResult::SubMeasurementResult(std::string deserialize_type)
    : deserialize_type(std::move(deserialize_type)) {}

SubMeasurementResult::~SubMeasurementResult() = default;

SpeedMeasurementResult::~SpeedMeasurementResult() = default;

SpeedMeasurementResult::SpeedMeasurementResult(const VylTaskResult* result) : SubMeasurementResult("speed_result") {
    if (result == nullptr) {
        return;
    }
    status = "FINISHED";

    ConnectionInfoDto connection;
    connection.address = result->address;
    parseInt(result->port, connection.port);
    std::optional<int> encryptedFlag;
    parseInt(result->encrypted, encryptedFlag);
    if (encryptedFlag) {
        connection.encrypted = *encryptedFlag == 1;
    }

    if (!result->downloadInfos.empty()) {
        const ThroughputInfo& download = result->downloadInfos.back();
        parseLongLong(download.bytes, bytes_download);
        parseLongLong(download.bytesIncludingSlowStart, bytes_download_including_slow_start);
        parseLongLong(download.relativeStartTimeNs, relative_start_time_download_ns);
        parseLongLong(download.durationNs, duration_download_ns);
        connection.requested_num_streams_download = streamCountOrDefault(download.requestedNumStreams);
        connection.actual_num_streams_download = streamCountOrDefault(download.actualNumStreams);
        connection.download_stream_info = result->downloadConnectionStreamInfos;
    }

    if (!result->uploadInfos.empty()) {
        const ThroughputInfo& upload = result->uploadInfos.back();
        parseLongLong(upload.bytes, bytes_upload);
        parseLongLong(upload.bytesIncludingSlowStart, bytes_upload_including_slow_start);
        parseLongLong(upload.relativeStartTimeNs, relative_start_time_upload_ns);
        parseLongLong(upload.durationNs, duration_upload_ns);
        if (relative_start_time_upload_ns && duration_upload_ns) {
            relative_end_time_ns = *relative_start_time_upload_ns + *duration_upload_ns;
        }
        connection.requested_num_streams_upload = streamCountOrDefault(upload.requestedNumStreams);
        connection.actual_num_streams_upload = streamCountOrDefault(upload.actualNumStreams);
        connection.upload_stream_info = result->uploadConnectionStreamInfos;
    }

    relative_start_time_ns = 0;

    download_raw_data = rawDataItems(result->downloadStreamInfos);
    upload_raw_data = rawDataItems(result->uploadStreamInfos);

    if (result->rttTcpInfo) {
        parseRttTcpInfo(*result->rttTcpInfo, rtt_tcp_info);
        parseLongLong(result->rttTcpInfo->durationNs, duration_rtt_tcp_ns);
        connection.rtt_stream_info = result->rttConnectionStreamInfos;
    }

    if (result->rttUdpInfo) {
        parseRttUdpInfo(*result->rttUdpInfo, rtt_info);
        std::optional<long long> duration;
        try {
            duration = std::stoll(result->rttUdpInfo->durationNs, nullptr, 10);
        } catch (const std::exception&) {
        }
        if (duration) {
            duration_rtt_ns = *duration > 0 ? static_cast<uint64_t>(*duration) : 0;
        }
    }

    if (result->totalTraffic) {
        connection.agent_interface_total_traffic = trafficOf(*result->totalTraffic);
    }
    if (result->downloadTraffic) {
        connection.agent_interface_download_measurement_traffic = trafficOf(*result->downloadTraffic);
    }
    if (result->uploadTraffic) {
        connection.agent_interface_upload_measurement_traffic = trafficOf(*result->uploadTraffic);
    }

    connection_info = std::move(connection);
}

void SpeedMeasurementResult::parseRttInfo(const RttInfo& info, RttInfoDto* target) const {
    parseInt(info.numMissing, target->num_missing);
    parseInt(info.numReceived, target->num_received);
    parseInt(info.numError, target->num_error);
    parseInt(info.numSent, target->num_sent);
    parseInt(info.packetSize, target->packet_size);
    parseUnsignedLongLong(info.averageNs, target->average_ns);
    parseUnsignedLongLong(info.medianNs, target->median_ns);
    parseUnsignedLongLong(info.minNs, target->min_ns);
    parseUnsignedLongLong(info.maxNs, target->max_ns);
    parseUnsignedLongLong(info.standardDeviationNs, target->standard_deviation_ns);
    target->requested_num_packets = info.numRequested;
    target->rtt_min_ns = info.rttMinNs;
    target->rtt_max_ns = info.rttMaxNs;
    target->rtt_avg_ns = info.rttAvgNs;
    target->rtt_med_ns = info.rttMedNs;
    target->rtt_std_dev_ns = info.rttStdDevNs;
    target->rtt_var_ns = info.rttVarNs;
    target->jitter_min_ns = info.jitterMinNs;
    target->jitter_max_ns = info.jitterMaxNs;
    target->jitter_avg_ns = info.jitterAvgNs;
    target->jitter_med_ns = info.jitterMedNs;
    target->jitter_std_dev_ns = info.jitterStdDevNs;
    target->jitter_var_ns = info.jitterVarNs;
}

void SpeedMeasurementResult::parseRttTcpInfo(const RttTcpInfo& info, std::unique_ptr<RttTcpInfoDto>& target) const {
    auto dto = std::make_unique<RttTcpInfoDto>();
    parseRttInfo(info, dto.get());
    dto->rtts.reserve(info.rtts.size());
    for (const Rtt& sample : info.rtts) {
        dto->rtts.push_back(RttDto{sample.rttNs, sample.relativeTimeNs});
    }
    target = std::move(dto);
}

void SpeedMeasurementResult::parseRttUdpInfo(const RttUdpInfo& info, std::unique_ptr<RttUdpInfoDto>& target) const {
    auto dto = std::make_unique<RttUdpInfoDto>();
    parseRttInfo(info, dto.get());
    dto->packet_loss = info.packetLoss;
    dto->num_lost = info.numLost;
    dto->num_out_of_order = info.numOutOfOrder;
    dto->rtts.reserve(info.rtts.size());
    for (const RttUdp& sample : info.rtts) {
        dto->rtts.push_back(RttUdpDto{sample.rttNs, sample.relativeTimeNs, sample.l, sample.o, sample.i});
    }
    target = std::move(dto);
}

}  // namespace tervane::measurement_library
