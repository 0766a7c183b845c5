#pragma once

// The facade's measurement service: registers a measurement agent with the
// controller, runs one whole measurement from the user interface's start
// parameters on the core's process-wide executor, and stops a running one.
//
// Threads: `startMeasurement` blocks its caller for the whole run (minutes);
// `stopMeasurement` comes from another thread while it blocks and returns at
// once. The executor admits one run at a time. `registerAgent` blocks for
// the device facts and one HTTP exchange (about 10 s at most). The service
// holds no state of its own beyond the process-wide request service.

#include <Poco/Logger.h>

#include <memory>
#include <optional>
#include <string>

#include "RunnerConfiguration.h"
#include "StartMeasurementParameters.h"
#include "dto/MeasurementResultResponse.h"

namespace tervane::measurement_library {
class RequestService;
}

namespace tervane::measurement_sdk {

class VylService {
public:
    static const std::string postRegisterClient;  // "/measurement-agents"
    static constexpr unsigned long requestTimeoutMs = 10000;
    // The accepted terms version the host passes when the user interface gave none.
    static constexpr int termsVersionNotGiven = -1;

    VylService();

    // POSTs a registration envelope to url + "/measurement-agents" ("lang" in
    // the query when given) and returns the answer's body whatever its
    // status; nothing when no answer came. The payload carries the accepted
    // terms version only when one was given (0 to 65535; -1 means none) and
    // the group name only when one was given.
    std::optional<std::string> registerAgent(const std::string& url, std::optional<std::string> agentUuid,
                                             int tcVersionAccepted, bool tcAccepted,
                                             std::optional<std::string> groupName,
                                             std::optional<std::string> lang) const;

    // Runs one measurement (registration, control document, tasks, report)
    // and returns the collector's identifiers; null when the run failed (the
    // failure is logged), was stopped, or posted no accepted report; then
    // `failure`, when given, says which, with the cause as the run saw it.
    std::unique_ptr<measurement_library::MeasurementResultResponse> startMeasurement(
        const measurement_library::StartMeasurementParameters& parameters, std::string* failure = nullptr);

    std::unique_ptr<measurement_library::RunnerConfiguration> parseIntoRunnerConfiguration(
        const measurement_library::StartMeasurementParameters& parameters) const;

    void stopMeasurement();

    // The start parameters from the user interface's JSON text. Throws for a
    // text that is no JSON object or holds a member of the wrong kind.
    static measurement_library::StartMeasurementParameters readStartMeasurementParameters(const std::string& text);

    // The rest of the QoS control token after the agent identifier, a setting
    // of the application (none is built in); every run started afterwards
    // uses it. Process-wide and guarded.
    static void setQosControlTokenSuffix(std::string suffix);
    static std::string qosControlTokenSuffix();

    Poco::Logger& getLogger() const;

private:
    measurement_library::RequestService* requestService;
};

}  // namespace tervane::measurement_sdk
