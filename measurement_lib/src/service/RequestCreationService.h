#pragma once

#include <optional>
#include <string>

namespace tervane::measurement_library {

struct ApiRequestInfo;

// Builds what the library sends to the controller and the collector. The
// process-wide instance captures the device facts once, when it is first
// used (that takes a few shell commands, up to 5 s each); the executor sets
// `agentUuid` on the measurement thread before each use. No lock: one
// measurement runs at a time.
class RequestCreationService {
public:
    RequestCreationService();
    ~RequestCreationService();
    RequestCreationService(const RequestCreationService&) = delete;
    RequestCreationService& operator=(const RequestCreationService&) = delete;

    static RequestCreationService& get();

    // Fills the client description in place from the captured facts, a fresh
    // board identifier and the application information. Leaves
    // `certified_measurement_uuid` and `anonymous_mode` as they are, and the
    // three application members too when there is nothing to put in them.
    void fillApiRequestInfo(ApiRequestInfo& info) const;

    std::optional<std::string> agentUuid;
    std::optional<std::string> selectedMeasurementPeerIdentifier;
    std::optional<std::string> hostname;
    std::optional<std::string> imageBuildTimestamp;
    std::optional<std::string> osName;
    std::optional<std::string> osVersion;
    std::optional<std::string> osPlatform;
    // "probe" when the device tells none; always present.
    std::optional<std::string> model;
    std::optional<std::string> codeName;
};

}  // namespace tervane::measurement_library
