#pragma once

// The agent's certified measurement at the controller: the settings, the
// form that opens one, the open one, whether a measurement may run now, its
// completion (optionally with a complaint to the provider), its abortion,
// and the pages of past ones.
//
// Every operation sends one request to url + "/measurement-agents/" + agent
// + its suffix and returns the answer's body whatever its status; nothing
// when no answer came, when the agent identifier is not UUID text, or when
// the form or initiation text is no JSON object with a string (or no)
// "deserialize_type" (then nothing is sent). Time-outs: 10 s, 30 s for the
// completion; the operations with an envelope also run the device commands
// of the client description. Any thread, any number at once.

#include <Poco/Logger.h>

#include <optional>
#include <string>

namespace tervane::measurement_library {
class RequestService;
}

namespace tervane::measurement_sdk {

class CertifiedMeasurementService {
public:
    static const std::string settingsPath;  // "/measurement-agents/{agentUuid}/certified-measurement-settings"
    static const std::string certifiedMeasurementPath;  // "/measurement-agents/{agentUuid}/certified-measurement"
    static const std::string measurementsPath;  // ".../certified-measurement/measurements"
    static const std::string historyPath;       // "/measurement-agents/{agentUuid}/past-certified-measurements"
    static constexpr unsigned long requestTimeoutMs = 10000;
    static constexpr unsigned long completionTimeoutMs = 30000;

    CertifiedMeasurementService();

    // GET; query "lang" when given.
    std::optional<std::string> getCertifiedMeasurementSettings(const std::string& url, const std::string& agentUuid,
                                                               std::optional<std::string> lang) const;
    // POST of the form (JSON object text) in an envelope; the call's agent
    // identifier replaces the form's.
    std::optional<std::string> createCertifiedMeasurement(const std::string& url, const std::string& agentUuid,
                                                          const std::string& formJson,
                                                          std::optional<std::string> lang) const;
    std::optional<std::string> getCertifiedMeasurement(const std::string& url, const std::string& agentUuid,
                                                       std::optional<std::string> lang) const;
    // POST of the initiation values (JSON object text) in an envelope, unchanged.
    std::optional<std::string> canPerformCertifiedMeasurement(const std::string& url, const std::string& agentUuid,
                                                              const std::string& json,
                                                              std::optional<std::string> lang) const;
    // PUT of an envelope without payload members; query
    // "send_complaint_to_provider" "true" only when asked for.
    std::optional<std::string> completeCertifiedMeasurement(const std::string& url, const std::string& agentUuid,
                                                            bool sendComplaintToProvider,
                                                            std::optional<std::string> lang) const;
    std::optional<std::string> abortCertifiedMeasurement(const std::string& url, const std::string& agentUuid,
                                                         std::optional<std::string> lang) const;
    // GET; query "lang", "page", "size", each when given.
    std::optional<std::string> getCertifiedMeasurementHistory(const std::string& url, const std::string& agentUuid,
                                                              std::optional<std::string> lang,
                                                              std::optional<int> page,
                                                              std::optional<int> size) const;

    // The payload that the form or initiation text gives, as compact JSON
    // (before the call's agent identifier is put into a form); nothing for a
    // text that cannot be read.
    static std::optional<std::string> formPayload(const std::string& formJson);
    static std::optional<std::string> initiationPayload(const std::string& json);

    Poco::Logger& getLogger() const;

private:
    std::optional<std::string> withoutBody(const std::string& url, const std::string& path, const char* method,
                                           const std::string& agentUuid, const std::optional<std::string>& lang,
                                           std::optional<int> page = std::nullopt,
                                           std::optional<int> size = std::nullopt) const;

    measurement_library::RequestService* requestService;
};

}  // namespace tervane::measurement_sdk
