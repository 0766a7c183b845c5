#pragma once

// The agent's measurement history at the controller: pages of the list, one
// measurement grouped for display or in full, and the disassociation of one
// measurement or of all of them from the agent.
//
// Every operation sends one request (no body, 10 s time-out) and returns
// the answer's body whatever its status; nothing when no answer came or
// when an identifier is not UUID text (then nothing is sent). Blocks its
// caller for the exchange; any thread, any number at once.

#include <Poco/Logger.h>

#include <optional>
#include <string>
#include <tuple>

namespace tervane::measurement_library {
class RequestService;
}

namespace tervane::measurement_sdk {

class HistoryService {
public:
    static const std::string getMeasurementsRequest;              // "/measurement-agents/{agentUuid}/measurements"
    static const std::string getGroupedDetailMeasurementRequest;  // ".../measurements/{measurementUuid}/details"
    static const std::string getFullMeasurementRequest;           // ".../measurements/{measurementUuid}"
    static const std::string deleteSingleMeasurement;             // ".../measurements/{measurementUuid}"
    static const std::string deleteAgent;                         // "/measurement-agents/{agentUuid}/measurements"
    static constexpr unsigned long requestTimeoutMs = 10000;

    HistoryService();

    // GET; query "lang", "page", "size", each when given.
    std::optional<std::string> requestHistory(const std::string& url, const std::string& agentUuid,
                                              std::optional<std::string> lang, std::optional<int> page,
                                              std::optional<int> size) const;
    // GET; query "lang" when given.
    std::optional<std::string> requestSingleDetailedMeasurement(const std::string& url, const std::string& agentUuid,
                                                                const std::string& measurementUuid,
                                                                std::optional<std::string> lang) const;
    std::optional<std::string> requestSingleFullMeasurement(const std::string& url, const std::string& agentUuid,
                                                            const std::string& measurementUuid,
                                                            std::optional<std::string> lang) const;
    // DELETE; query "lang" when given.
    std::optional<std::string> disassociateSingleMeasurement(const std::string& url, const std::string& agentUuid,
                                                             const std::string& measurementUuid,
                                                             std::optional<std::string> lang) const;
    std::optional<std::string> disassociateAgent(const std::string& url, const std::string& agentUuid,
                                                 std::optional<std::string> lang) const;
    // The same request; the answer's status with its body, for a caller
    // that must tell a done disassociation from a refused one.
    std::optional<std::tuple<int, std::string>> disassociateAgentWithStatus(const std::string& url,
                                                                            const std::string& agentUuid,
                                                                            std::optional<std::string> lang) const;

    Poco::Logger& getLogger() const;

private:
    std::optional<std::string> call(const std::string& url, const std::string& path, const char* method,
                                    const std::string& agentUuid, const std::optional<std::string>& measurementUuid,
                                    const std::optional<std::string>& lang, std::optional<int> page,
                                    std::optional<int> size) const;

    measurement_library::RequestService* requestService;
};

}  // namespace tervane::measurement_sdk
