#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/SystemInformationService.h"

namespace tervane::measurement_library {

struct ApiRequestInfo;
struct LmapControlDto;
class RunnerConfiguration;
template <class T>
struct ApiRequest;
class RegistrationRequest;
class LmapReportDto;
class TaskResult;

// Whom the documents of one run speak for. The run carries it (made from its
// run configuration each time a document is built), so that no process-wide
// state changes while a run goes on.
struct RequestIdentity {
    std::optional<std::string> agentUuid;
    std::optional<std::string> selectedMeasurementPeerIdentifier;

    // The run's agent identifier, absent while it is empty; no peer.
    static RequestIdentity of(const RunnerConfiguration& configuration);
};

// Builds what the library sends to the controller and the collector. The
// process-wide instance captures the device facts once, when it is first
// used (that takes a few shell commands, up to 5 s each), and changes no
// state after that: any thread may use it at any time. What belongs to a run
// comes with each call (RequestIdentity, the run configuration).
class RequestCreationService {
public:
    RequestCreationService();
    ~RequestCreationService();
    RequestCreationService(const RequestCreationService&) = delete;
    RequestCreationService& operator=(const RequestCreationService&) = delete;

    static RequestCreationService& get();

    // Fills the client description in place from the identity, the captured
    // facts, a fresh board identifier and the application information. Leaves
    // `certified_measurement_uuid` and `anonymous_mode` as they are, and the
    // three application members too when there is nothing to put in them.
    void fillApiRequestInfo(ApiRequestInfo& info, const RequestIdentity& identity = {}) const;

    // The application's version name, code and revision into a client
    // description, each only when the host gave one (a name or revision that
    // is not empty, a code above 0); otherwise the member stays as it is.
    static void fillApplicationVersion(ApiRequestInfo& info,
                                       const SystemInformationService::ApplicationInformation& application);

    // The request for the control document: the agent (its identifier when
    // known, group "probe_runner"), the capability tasks "SPEED" and "QOS"
    // (and "PROGRAM" for a certified measurement), the client description,
    // and the application's version as the capability version. The
    // configuration may be null.
    std::unique_ptr<LmapControlDto> createLmapControlDto(const RunnerConfiguration* configuration,
                                                         const RequestIdentity& identity) const;

    // --- Agent registration and LMAP report ---------------------------------

    // A registration that accepts the terms (version 1), with the client
    // description filled; its agent identifier is the identity's.
    std::unique_ptr<ApiRequest<RegistrationRequest>> createRegistrationRequest(
        const RequestIdentity& identity = {}) const;

    // The report of a finished run: one entry per speed result and per program
    // result in the order they came in, then one entry gathering every other
    // result. The report points to the results, which must outlive it. Of the
    // configuration only the start parameters are read. Empty when the
    // identity has no agent identifier.
    std::unique_ptr<LmapReportDto> createLmapReportDto(std::vector<TaskResult*> results,
                                                       const RunnerConfiguration& configuration,
                                                       const RequestIdentity& identity) const;

    // -------------------------------------------------------------------------

    // The device facts, captured once.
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
