#include "service/HistoryService.h"

#include "service/RestCall.h"

namespace tervane::measurement_sdk {

using measurement_library::NoRequestBody;
using measurement_library::RequestService;

const std::string HistoryService::getMeasurementsRequest = "/measurement-agents/{agentUuid}/measurements";
const std::string HistoryService::getGroupedDetailMeasurementRequest =
    "/measurement-agents/{agentUuid}/measurements/{measurementUuid}/details";
const std::string HistoryService::getFullMeasurementRequest =
    "/measurement-agents/{agentUuid}/measurements/{measurementUuid}";
const std::string HistoryService::deleteSingleMeasurement =
    "/measurement-agents/{agentUuid}/measurements/{measurementUuid}";
const std::string HistoryService::deleteAgent = "/measurement-agents/{agentUuid}/measurements";

HistoryService::HistoryService() : requestService(&RequestService::get()) {}

Poco::Logger& HistoryService::getLogger() const { return Poco::Logger::get("HistoryService"); }

std::optional<std::string> HistoryService::call(const std::string& url, const std::string& path, const char* method,
                                                const std::string& agentUuid,
                                                const std::optional<std::string>& measurementUuid,
                                                const std::optional<std::string>& lang, std::optional<int> page,
                                                std::optional<int> size) const {
    const auto address = rest::address(*requestService, getLogger(), url, path, agentUuid, measurementUuid);
    if (!address) {
        return std::nullopt;
    }
    rest::Query query;
    rest::put(query, "lang", lang);
    rest::put(query, "page", page);
    rest::put(query, "size", size);
    return rest::send(*requestService, *address, method, NoRequestBody{}, query, requestTimeoutMs);
}

std::optional<std::string> HistoryService::requestHistory(const std::string& url, const std::string& agentUuid,
                                                          std::optional<std::string> lang, std::optional<int> page,
                                                          std::optional<int> size) const {
    return call(url, getMeasurementsRequest, "GET", agentUuid, std::nullopt, lang, page, size);
}

std::optional<std::string> HistoryService::requestSingleDetailedMeasurement(const std::string& url,
                                                                            const std::string& agentUuid,
                                                                            const std::string& measurementUuid,
                                                                            std::optional<std::string> lang) const {
    return call(url, getGroupedDetailMeasurementRequest, "GET", agentUuid, measurementUuid, lang, {}, {});
}

std::optional<std::string> HistoryService::requestSingleFullMeasurement(const std::string& url,
                                                                        const std::string& agentUuid,
                                                                        const std::string& measurementUuid,
                                                                        std::optional<std::string> lang) const {
    return call(url, getFullMeasurementRequest, "GET", agentUuid, measurementUuid, lang, {}, {});
}

std::optional<std::string> HistoryService::disassociateSingleMeasurement(const std::string& url,
                                                                         const std::string& agentUuid,
                                                                         const std::string& measurementUuid,
                                                                         std::optional<std::string> lang) const {
    return call(url, deleteSingleMeasurement, "DELETE", agentUuid, measurementUuid, lang, {}, {});
}

std::optional<std::string> HistoryService::disassociateAgent(const std::string& url, const std::string& agentUuid,
                                                             std::optional<std::string> lang) const {
    return call(url, deleteAgent, "DELETE", agentUuid, std::nullopt, lang, {}, {});
}

std::optional<std::tuple<int, std::string>> HistoryService::disassociateAgentWithStatus(
    const std::string& url, const std::string& agentUuid, std::optional<std::string> lang) const {
    const auto address = rest::address(*requestService, getLogger(), url, deleteAgent, agentUuid);
    if (!address) {
        return std::nullopt;
    }
    rest::Query query;
    rest::put(query, "lang", lang);
    return requestService->performRequest(*address, "DELETE", NoRequestBody{}, query, requestTimeoutMs);
}

}  // namespace tervane::measurement_sdk
