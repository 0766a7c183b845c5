#pragma once

// The speed task's result, as the report reads it. Numbers the speed-test
// engine may not deliver travel as decimal texts, empty when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tasks/TaskResult.h"

namespace tervane::measurement_library {

// One downlink or uplink result.
struct ThroughputInfo {
    std::string bytes;
    std::string bytesIncludingSlowStart;  // left empty
    std::string durationNs;
    std::string requestedNumStreams;  // left empty
    std::string actualNumStreams;     // left empty
    std::string relativeStartTimeNs;
};

// One throughput sample of one stream.
struct ThroughputStreamInfo {
    std::string bytes;
    std::string relativeTimeNs;
    int32_t streamId = 0;
};

struct RttTcpSample {
    uint64_t timeNs = 0;
    uint64_t rttNs = 0;
};

struct RttUdpSample {
    uint64_t timeNs = 0;
    uint64_t rttNs = 0;
    std::optional<bool> lost;
    std::optional<bool> outOfOrder;
    std::optional<uint32_t> id;
};

// Round-trip statistics shared by the TCP and UDP variants.
struct RttInfo {
    std::string durationNs;
    std::string averageNs;
    std::string medianNs;
    std::string minNs;
    std::string maxNs;
    std::string standardDeviationNs;
    std::string numSent;
    std::string numReceived;
    std::string numError;    // UDP only
    std::string numMissing;  // UDP only
    std::string packetSize;  // left empty
    std::optional<uint32_t> requestedNumPackets;
    std::optional<uint64_t> rttMinNs;
    std::optional<uint64_t> rttMaxNs;
    std::optional<uint64_t> rttAvgNs;
    std::optional<uint64_t> rttMedianNs;
    std::optional<uint64_t> rttStdDevNs;
    std::optional<uint64_t> rttVarianceNs;
    std::optional<uint64_t> jitterMinNs;
    std::optional<uint64_t> jitterMaxNs;
    std::optional<uint64_t> jitterAvgNs;
    std::optional<uint64_t> jitterMedianNs;
    std::optional<uint64_t> jitterStdDevNs;
    std::optional<uint64_t> jitterVarianceNs;
};

struct RttTcpInfo : RttInfo {
    std::vector<RttTcpSample> rtts;
};

struct RttUdpInfo : RttInfo {
    std::vector<RttUdpSample> rtts;
    float packetLoss = 0;
    uint32_t numLost = 0;
    uint32_t numOutOfOrder = 0;
};

struct ConnectionStreamInfoParameter {
    std::string key;
    std::string value;
    // One side's view of the connection; these four are what the report writes.
    std::optional<std::string> local_ip;
    std::optional<uint16_t> local_port;
    std::optional<std::string> remote_ip;
    std::optional<uint16_t> remote_port;
};

// The end points of one measurement connection.
struct ConnectionStreamInfoDto {
    std::optional<std::string> clientAddress;
    std::optional<uint16_t> clientPort;
    std::optional<std::string> serverAddress;
    std::optional<uint16_t> serverPort;
    std::vector<ConnectionStreamInfoParameter> parameters;
    // As seen by the client and by the server; only these two are written to JSON.
    std::optional<ConnectionStreamInfoParameter> client;
    std::optional<ConnectionStreamInfoParameter> server;
};

// Bytes sent first, bytes received second.
using TrafficPair = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;

class VylTaskResult : public TaskResult {
public:
    VylTaskResult() = default;
    VylTaskResult(const VylTaskResult&) = default;
    ~VylTaskResult() override;

    std::string serverHost;
    std::string serverPort;
    std::string encrypted;  // "1" when the configuration asks for TLS, else "0"
    std::optional<RttTcpInfo> rttTcpInfo;
    std::optional<RttUdpInfo> rttUdpInfo;
    std::vector<ThroughputInfo> downloadInfo;
    std::vector<ThroughputInfo> uploadInfo;
    std::vector<ThroughputStreamInfo> downloadRawData;
    std::vector<ThroughputStreamInfo> uploadRawData;
    std::vector<ConnectionStreamInfoDto> rttStreamInfo;
    std::vector<ConnectionStreamInfoDto> downloadStreamInfo;
    std::vector<ConnectionStreamInfoDto> uploadStreamInfo;
    // Filled by the speed-task network collector after the run; the task leaves them absent.
    std::optional<TrafficPair> totalTraffic;
    std::optional<TrafficPair> downloadTraffic;
    std::optional<TrafficPair> uploadTraffic;
};

}  // namespace tervane::measurement_library
