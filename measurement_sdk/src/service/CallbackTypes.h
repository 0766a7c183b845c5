#pragma once

// Records that travel through the callback hub (vyl::Log). Plain data, copyable.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tervane::vyl {

// One snapshot of the speed test's progress; passed by reference, the receiver copies what it keeps.
struct IntermediateMeasurementCallback {
    double dlAvgMbps = 0;
    double ulAvgMbps = 0;
    double rttAvgMs = 0;
    // The snapshot belongs to a pretest; the speed task never sets it.
    bool isPretest = false;
    std::string currentPhase;
    float phaseProgress = 0;
    float totalProgress = 0;
    int32_t numPhases = 0;
    int32_t currentPhaseNum = 0;
    uint64_t rttAvgNs = 0;
    uint64_t dlAvgBps = 0;
    uint64_t ulAvgBps = 0;
    std::string serverName;
    std::string serverLocation;
    std::string providerName;
    std::string agentPublicIp;
};

// Progress of the QoS tests; member names are also its JSON keys.
struct QosProgressUpdate {
    std::string qos_test_state;
    double progress = 0;
    std::vector<std::string> started_qos_types;
    std::vector<std::string> finished_qos_types;
    std::map<std::string, float> qos_type_to_progress;
};

enum class ErrorReason : int {
    UNKNOWN = 0,
    CONNECTION = 1,
    TIMEOUT = 2,
    PROTOCOL = 3,
    CONFIGURATION = 4,
    CANCELLED = 5,
    SERVER = 6,
    INTERNAL = 7,
    // The reason of every error the system reports: a failed speed test and a run that throws.
    MEASUREMENT_FAILED = 8,
};

struct ErrorCallback {
    ErrorCallback(const std::string& message, ErrorReason reason) : message(message), reason(reason) {}
    std::string message;
    ErrorReason reason;
};

struct ConnectionInfo {
    std::string localIp;
    uint16_t localPort = 0;
    std::string remoteIp;
    uint16_t remotePort = 0;
};

struct ThroughputMeasurementStreamResult {
    uint16_t streamId = 0;
    uint64_t relativeTimeNs = 0;
    uint64_t bytes = 0;
};

struct ThroughputMeasurementResult {
    uint64_t bytes = 0;
    uint64_t bytesIncludingSlowStart = 0;
    uint64_t durationNs = 0;
    uint64_t pretestDurationNs = 0;
    uint64_t relativeStartTimeNs = 0;
    uint64_t bps = 0;
    uint64_t bpsIncludingSlowStart = 0;
    // Keyed by the stream's position in connectionInfoList.
    std::map<uint16_t, std::string> serverResultStrings;
    std::vector<ConnectionInfo> connectionInfoList;
    std::vector<ThroughputMeasurementStreamResult> rawData;
};

struct RoundTripTimeMeasurementResult {
    uint64_t pretestDurationNs = 0;
    uint64_t testDurationNs = 0;
    uint64_t rttMinNs = 0;
    uint64_t rttMaxNs = 0;
    uint64_t rttMedianNs = 0;
    double rttAvgNs = 0;
    // (round-trip time ns, time relative to the measurement's start ns)
    std::vector<std::tuple<uint64_t, uint64_t>> rtts;
    std::vector<ConnectionInfo> connectionInfoList;
};

struct FullMeasurementCallback {
    std::optional<ThroughputMeasurementResult> download;
    std::optional<ThroughputMeasurementResult> upload;
    std::optional<RoundTripTimeMeasurementResult> rtt;
    bool wasAborted = false;
};

}  // namespace tervane::vyl
