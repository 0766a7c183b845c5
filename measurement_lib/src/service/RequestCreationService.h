#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tervane::measurement_library {

struct ApiRequestInfo;
struct LmapControlDto;
class RunnerConfiguration;
template <class T>
struct ApiRequest;
class RegistrationRequest;
class LmapReportDto;
class TaskResult;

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

    // The request for the control document: the agent (its identifier when
    // known, group "probe_runner"), the capability tasks "SPEED" and "QOS"
    // (and "PROGRAM" for a certified measurement), the client description,
    // and the application's version as the capability version. The
    // configuration may be null.
    std::unique_ptr<LmapControlDto> createLmapControlDto(const RunnerConfiguration* configuration) const;

    // --- Agent registration and LMAP report ---------------------------------

    // A registration that accepts the terms (version 1), with the client
    // description filled; its agent identifier is `agentUuid`.
    std::unique_ptr<ApiRequest<RegistrationRequest>> createRegistrationRequest() const;

    // The report of a finished run: one entry per speed result and per program
    // result in the order they came in, then one entry gathering every other
    // result. The report points to the results, which must outlive it. Of the
    // configuration only the start parameters are read. Empty when
    // `agentUuid` is absent.
    std::unique_ptr<LmapReportDto> createLmapReportDto(std::vector<TaskResult*> results,
                                                       const RunnerConfiguration& configuration) const;

    // -------------------------------------------------------------------------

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
