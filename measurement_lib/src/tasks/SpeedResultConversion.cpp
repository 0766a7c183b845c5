#include "tasks/SpeedResultConversion.h"

#include <string>

namespace tervane::measurement_library {

namespace {

void setText(std::string& target, const std::optional<uint64_t>& value) {
    if (value) target = std::to_string(*value);
}

void setText(std::string& target, const std::optional<uint32_t>& value) {
    if (value) target = std::to_string(*value);
}

ConnectionStreamInfoParameter parameterOf(const ZeptConnectionStreamInfoParameter& source) {
    return ConnectionStreamInfoParameter{source.local_ip, source.local_port, source.remote_ip, source.remote_port};
}

void appendConnections(const std::optional<std::vector<ZeptConnectionStreamInfo>>& source,
                       std::vector<ConnectionStreamInfoDto>& target) {
    if (!source) return;
    for (const ZeptConnectionStreamInfo& connection : *source) {
        if (!connection.client && !connection.server) continue;
        ConnectionStreamInfoDto dto;
        if (connection.client) dto.client = parameterOf(*connection.client);
        if (connection.server) dto.server = parameterOf(*connection.server);
        target.push_back(std::move(dto));
    }
}

void fillRttCommon(const ZeptRttBaseResult& source, RttInfo& target) {
    setText(target.durationNs, source.duration_ns);
    setText(target.averageNs, source.rtt_avg_ns);
    setText(target.maxNs, source.rtt_max_ns);
    setText(target.medianNs, source.rtt_med_ns);
    setText(target.minNs, source.rtt_min_ns);
    setText(target.standardDeviationNs, source.rtt_std_dev_ns);
    setText(target.numSent, source.num_sent);
    target.numRequested = source.num_requested;
    target.rttMinNs = source.rtt_min_ns;
    target.rttMaxNs = source.rtt_max_ns;
    target.rttAvgNs = source.rtt_avg_ns;
    target.rttMedNs = source.rtt_med_ns;
    target.rttStdDevNs = source.rtt_std_dev_ns;
    target.rttVarNs = source.rtt_var_ns;
    target.jitterMinNs = source.jitter_min_ns;
    target.jitterMaxNs = source.jitter_max_ns;
    target.jitterAvgNs = source.jitter_avg_ns;
    target.jitterMedNs = source.jitter_med_ns;
    target.jitterStdDevNs = source.jitter_std_dev_ns;
    target.jitterVarNs = source.jitter_var_ns;
}

RttTcpInfo tcpInfoOf(const ZeptRttTcpResult& source) {
    RttTcpInfo info;
    fillRttCommon(source, info);
    if (source.rtts) {
        // Every entry counts as received, complete or not; only complete ones are listed.
        info.numReceived = std::to_string(source.rtts->size());
        for (const ZeptRttInfo& entry : *source.rtts) {
            if (entry.time_ns && entry.rtt_ns) info.rtts.push_back(Rtt{*entry.time_ns, *entry.rtt_ns});
        }
    }
    return info;
}

RttUdpInfo udpInfoOf(const ZeptRttUdpResult& source) {
    RttUdpInfo info;
    fillRttCommon(source, info);
    info.packetLoss = source.packet_loss.value_or(0);
    info.numLost = source.num_lost.value_or(0);
    info.numOutOfOrder = source.num_out_of_order.value_or(0);
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t outOfOrder = 0;
    if (source.rtts) {
        for (const ZeptRttUdpInfo& entry : *source.rtts) {
            const bool complete = entry.time_ns && entry.rtt_ns;
            if (entry.l.value_or(false)) {
                ++lost;
            } else if (complete) {
                ++received;
            }
            if (entry.o.value_or(false)) ++outOfOrder;
            if (complete) info.rtts.push_back(RttUdp{*entry.time_ns, *entry.rtt_ns, entry.l, entry.o, entry.i});
        }
    }
    info.numReceived = std::to_string(received);
    info.numError = std::to_string(outOfOrder);
    info.numMissing = std::to_string(lost);
    return info;
}

void convertThroughput(const ZeptThroughputResult& source, std::vector<ThroughputInfo>& infos,
                       std::vector<ThroughputStreamInfo>& streams, std::vector<ConnectionStreamInfoDto>& connections) {
    ThroughputInfo& info = infos.emplace_back();
    setText(info.bytes, source.bytes);
    setText(info.durationNs, source.duration_ns);
    if (source.duration_ns && source.pretest_duration_ns) {
        info.durationIncludingSlowStartNs = std::to_string(*source.duration_ns + *source.pretest_duration_ns);
    }
    setText(info.relativeStartTimeNs, source.relative_start_time_ns);
    setText(info.bps, source.bps);

    if (source.raw_data) {
        // The map's text order is the order of the list: stream "10" before stream "2".
        for (const auto& [key, samples] : *source.raw_data) {
            const int32_t streamId = std::stoi(key, nullptr, 10);
            for (const ZeptThroughputStreamResult& sample : samples) {
                if (!sample.time_ns || !sample.b) continue;
                streams.push_back(ThroughputStreamInfo{std::to_string(*sample.b), std::to_string(*sample.time_ns),
                                                       streamId});
            }
        }
    }
    appendConnections(source.connection_stream_info, connections);
}

}  // namespace

void convertSpeedResult(const ZeptMeasurementResult& document, const VylTaskConfiguration& configuration,
                        VylTaskResult& result) {
    result.address = configuration.host;
    result.port = std::to_string(configuration.port);
    result.encrypted = configuration.use_tls ? "1" : "0";

    if (document.rtt_tcp) {
        result.rttTcpInfo = tcpInfoOf(*document.rtt_tcp);
        appendConnections(document.rtt_tcp->connection_stream_info, result.rttConnectionStreamInfos);
    }
    // The UDP phase's own connection is not reported.
    if (document.rtt_udp) {
        result.rttUdpInfo = udpInfoOf(*document.rtt_udp);
    }
    if (document.dl) {
        convertThroughput(*document.dl, result.downloadInfos, result.downloadStreamInfos,
                          result.downloadConnectionStreamInfos);
    }
    if (document.ul) {
        convertThroughput(*document.ul, result.uploadInfos, result.uploadStreamInfos,
                          result.uploadConnectionStreamInfos);
    }
}

}  // namespace tervane::measurement_library
