#pragma once

// The measurement service as the host sees it: stores the application
// information, registers the agent, runs one measurement synchronously and
// returns the collector's identifiers, stops a run, and, while a run goes,
// turns the callback hub's records (service/Log.h) into result objects and
// errors for its delegate.
//
// Made with create() and held through a shared pointer: while a run goes,
// the four handlers it puts into the hub hold the wrapper, and the hub drops
// them when the run returns or stops.
//
// Delivery: intermediate results, full results and errors are converted on
// the producer's thread and delivered on the default global queue, so they
// reach the delegate asynchronously, possibly in parallel and out of order,
// possibly after the run has returned. QoS updates are delivered on the
// producer's thread, in the order of the reports; the producer waits for the
// delegate. Without a delegate, or with a delegate that leaves the method
// empty, the event is posted on the default notification centre:
//   "intermediate"  object: a List of four strings: dlAvgMbps, ulAvgMbps ("%f"),
//                   "true"/"false" for isPretest, rttAvgMs ("%f")
//   "full"          object: std::shared_ptr<FullMeasurementResult>
//   "qos"           object: String, the QoS progress document
//   "error"         object: Error (NSPOSIXErrorDomain)
//
// Threads: startMeasurementWithConfiguration blocks its caller for the whole
// run; stopMeasurement comes from another thread and returns once the
// handlers are replaced (it waits for a handler running on another thread);
// every other member may be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform_foundation/String.h"
#include "service/CallbackTypes.h"
#include "wrapper/FullMeasurementResult.h"
#include "wrapper/IntermediateResult.h"
#include "wrapper/MeasurementResultResponse.h"
#include "wrapper/ThroughputMeasurementResult.h"
#include "wrapper/VylServiceDelegate.h"

namespace tervane::measurement_sdk {
class VylService;
}

namespace tervane::wrapper {

class VylService : public std::enable_shared_from_this<VylService> {
public:
    using String = platform::foundation::String;

    // The error code of every error the wrapper reports.
    static constexpr int errorCode = -1;

    // alloc/init: the wrapper with its own measurement service.
    static std::shared_ptr<VylService> create();
    ~VylService();
    VylService(const VylService&) = delete;
    VylService& operator=(const VylService&) = delete;

    std::shared_ptr<VylServiceDelegate> delegate() const;
    void setDelegate(std::weak_ptr<VylServiceDelegate> delegate);

    // The application information read by every request description. A nil
    // text is taken as empty.
    void setFlutterConfiguration(const String& appVersionName, int appVersionCode, const String& appGitRevision,
                                 const String& timezone);

    // nil when no answer came; the answer's "data" as JSON text; "server_error"
    // for an answer without usable "data". A nil agent identifier, group name
    // or language is not given; a version of -1 is not given.
    String registerAgent(const String& url, const String& agentUuid, bool tcAccepted, int tcVersionAccepted,
                         const String& groupName, const String& lang);

    // Runs one measurement for the start parameters (JSON text) and returns
    // the collector's identifiers; null for start parameters that cannot be
    // read (the error goes to the delegate, code -1), and for a run that
    // failed, was stopped or posted no accepted report (no error event).
    // While a run goes through any wrapper, another start returns null at
    // once and leaves that run's handlers in the hub. With null, `failure`
    // (when given) holds the cause.
    std::shared_ptr<MeasurementResultResponse> startMeasurementWithConfiguration(const String& configuration,
                                                                                 std::string* failure = nullptr);

    // Puts the four handlers into the hub (the first step of a run).
    void installCallbacks();
    // Puts handlers into the hub that drop their argument and hold nothing.
    void cleanupCallbacks();

    // Signals the running measurement to stop and drops its further events.
    void stopMeasurement();

    std::shared_ptr<ThroughputMeasurementResult> calculateThroughputMeasurementResult(
        const vyl::ThroughputMeasurementResult* record) const;
    // nil for a null or empty vector; stream texts by position, when given.
    ObjectArray<ConnectionStreamInfoParameter> calculateConnectionInfoArray(
        const std::vector<vyl::ConnectionInfo>* connections,
        const std::map<std::uint16_t, std::string>* streamInfo) const;

    // An Error (NSPOSIXErrorDomain, `code`, `message` as its description) to
    // the delegate on the default global queue. `reason` is not used.
    void sendErrorToDelegate(int code, const String& message, const String& reason);

    // The rest of the QoS control token after the agent identifier, for every
    // run started afterwards (a setting of the application; none built in).
    static void setQosControlTokenSuffix(const String& suffix);

    // The conversions the handlers make, on the producer's thread.
    static std::shared_ptr<IntermediateResult> intermediateResultFrom(const vyl::IntermediateMeasurementCallback& record);
    std::shared_ptr<FullMeasurementResult> fullMeasurementResultFrom(const vyl::FullMeasurementCallback& record) const;
    // The QoS progress document: compact JSON, "null" for a null record;
    // nothing when the JSON writer refuses it, with its reason in `failure`
    // when one is given.
    static std::optional<std::string> qosProgressDocument(const std::shared_ptr<vyl::QosProgressUpdate>& update,
                                                          std::string* failure = nullptr);

private:
    VylService();

    // A QoS progress document to the delegate (or as the "qos" notification),
    // on the caller's thread; one that could not be written goes to the
    // delegate as an error with `failure`, as every failure of the wrapper does.
    void publishQosProgress(const std::optional<std::string>& document, const std::string& failure);

    void intermediateResultHandler(const vyl::IntermediateMeasurementCallback& record);
    void fullResultHandler(std::shared_ptr<vyl::FullMeasurementCallback> record);
    void qosUpdateHandler(std::shared_ptr<vyl::QosProgressUpdate> update);
    void errorHandler(std::shared_ptr<vyl::ErrorCallback> error);

    std::shared_ptr<measurement_sdk::VylService> _wrappedVylService;
    // The delivery threads read the delegate while the host may set it.
    mutable std::mutex delegateMutex_;
    std::weak_ptr<VylServiceDelegate> _delegate;
};

}  // namespace tervane::wrapper
