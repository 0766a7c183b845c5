#pragma once

// The speed task's result, as the report reads it. Most figures travel as
// decimal texts, empty when the speed test did not deliver them: the report
// parses them itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tasks/TaskResult.h"

namespace tervane::measurement_library {

// One downlink or uplink result.
struct ThroughputInfo {
    std::string bytes;
    std::string bytesIncludingSlowStart;  // left empty
    std::string durationNs;
    std::string durationIncludingSlowStartNs;
    std::string requestedNumStreams;  // left empty: the report then assumes 4
    std::string actualNumStreams;     // left empty: the report then assumes 4
    std::string relativeStartTimeNs;
    std::string bps;
};

// One throughput sample of one stream.
struct ThroughputStreamInfo {
    std::string bytes;
    std::string relativeTimeNs;
    int32_t streamId = 0;
};

struct Rtt {
    uint64_t relativeTimeNs = 0;
    uint64_t rttNs = 0;
};

struct RttUdp {
    uint64_t relativeTimeNs = 0;
    uint64_t rttNs = 0;
    std::optional<bool> l;  // lost
    std::optional<bool> o;  // out of order
    std::optional<uint32_t> i;
};

// Round-trip statistics shared by the TCP and UDP variants.
struct RttInfo {
    std::string durationNs;
    std::string averageNs;
    std::string maxNs;
    std::string medianNs;
    std::string minNs;
    std::string standardDeviationNs;
    std::string numError;    // UDP only
    std::string numMissing;  // UDP only
    std::string numReceived;
    std::string numSent;
    std::string packetSize;  // left empty
    std::optional<uint32_t> numRequested;
    std::optional<uint64_t> rttMinNs;
    std::optional<uint64_t> rttMaxNs;
    std::optional<uint64_t> rttAvgNs;
    std::optional<uint64_t> rttMedNs;
    std::optional<uint64_t> rttStdDevNs;
    std::optional<uint64_t> rttVarNs;
    std::optional<uint64_t> jitterMinNs;
    std::optional<uint64_t> jitterMaxNs;
    std::optional<uint64_t> jitterAvgNs;
    std::optional<uint64_t> jitterMedNs;
    std::optional<uint64_t> jitterStdDevNs;
    std::optional<uint64_t> jitterVarNs;
};

struct RttTcpInfo : RttInfo {
    std::vector<Rtt> rtts;
};

struct RttUdpInfo : RttInfo {
    std::vector<RttUdp> rtts;
    float packetLoss = 0;
    uint32_t numLost = 0;
    uint32_t numOutOfOrder = 0;
};

// One side's view of a measurement connection.
struct ConnectionStreamInfoParameter {
    std::optional<std::string> local_ip;
    std::optional<uint16_t> local_port;
    std::optional<std::string> remote_ip;
    std::optional<uint16_t> remote_port;
};

// The end points of one measurement connection, as seen by the client and by the server.
struct ConnectionStreamInfoDto {
    std::optional<ConnectionStreamInfoParameter> client;
    std::optional<ConnectionStreamInfoParameter> server;
};

// Bytes sent and received on the agent's network interface.
struct InterfaceTraffic {
    std::optional<uint64_t> txBytes;
    std::optional<uint64_t> rxBytes;
    friend bool operator==(const InterfaceTraffic&, const InterfaceTraffic&) = default;
};

class VylTaskResult : public TaskResult {
public:
    VylTaskResult() = default;
    VylTaskResult(const VylTaskResult&) = default;
    ~VylTaskResult() override;

    std::string address;
    std::string encrypted;  // "1" when the configuration asks for TLS, else "0"
    std::string port;
    std::optional<RttUdpInfo> rttUdpInfo;
    std::optional<RttTcpInfo> rttTcpInfo;
    std::vector<ThroughputInfo> downloadInfos;
    std::vector<ThroughputStreamInfo> downloadStreamInfos;
    std::vector<ThroughputInfo> uploadInfos;
    std::vector<ThroughputStreamInfo> uploadStreamInfos;
    std::vector<ConnectionStreamInfoDto> rttConnectionStreamInfos;
    std::vector<ConnectionStreamInfoDto> downloadConnectionStreamInfos;
    std::vector<ConnectionStreamInfoDto> uploadConnectionStreamInfos;
    // Filled by the speed-task network collector after the run; the task leaves them absent.
    std::optional<InterfaceTraffic> downloadTraffic;
    std::optional<InterfaceTraffic> totalTraffic;
    std::optional<InterfaceTraffic> uploadTraffic;
};

}  // namespace tervane::measurement_library
