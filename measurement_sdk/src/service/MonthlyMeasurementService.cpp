#include "service/MonthlyMeasurementService.h"

#include "json/EnvelopeJson.h"
#include "json/FacadeRequestJson.h"
#include "service/ApiDataParser.h"
#include "service/RestCall.h"

namespace tervane::measurement_sdk {

using measurement_library::ApiRequest;
using measurement_library::MeasurementsPerAgentByMonthRequest;
using measurement_library::RequestService;

const std::string MonthlyMeasurementService::postMeasurementCountPath =
    "/measurement-agents/{agentUuid}/measurement-count";

MonthlyMeasurementService::MonthlyMeasurementService() : requestService(&RequestService::get()) {}

Poco::Logger& MonthlyMeasurementService::getLogger() const { return Poco::Logger::get("MonthlyMeasurementService"); }

std::optional<std::string> MonthlyMeasurementService::postMeasurementCount(const std::string& url,
                                                                           const std::string& agentUuid,
                                                                           std::optional<int> year,
                                                                           std::optional<int> month,
                                                                           std::optional<std::string> lang) const {
    const auto address = rest::address(*requestService, getLogger(), url, postMeasurementCountPath, agentUuid);
    if (!address) {
        return std::nullopt;
    }
    ApiRequest<MeasurementsPerAgentByMonthRequest> request;
    request.data.year = year;
    request.data.month = month;
    ApiDataParser::fillAdditionalRequestInfoParams(request.request_info, agentUuid, lang);
    rest::Query query;
    rest::put(query, "lang", lang);
    return rest::send(*requestService, *address, "POST", request, query, requestTimeoutMs);
}

}  // namespace tervane::measurement_sdk
