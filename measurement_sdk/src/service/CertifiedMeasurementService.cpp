#include "service/CertifiedMeasurementService.h"

#include "json/EnvelopeJson.h"
#include "json/FacadeRequestJson.h"
#include "service/ApiDataParser.h"
#include "service/RestCall.h"

namespace tervane::measurement_sdk {

using measurement_library::ApiRequest;
using measurement_library::BasicRequest;
using measurement_library::BoostJsonHelper;
using measurement_library::CertifiedMeasurementFormSubmitDto;
using measurement_library::CertifiedMeasurementInitiationDto;
using measurement_library::NoRequestBody;
using measurement_library::RequestService;

const std::string CertifiedMeasurementService::settingsPath =
    "/measurement-agents/{agentUuid}/certified-measurement-settings";
const std::string CertifiedMeasurementService::certifiedMeasurementPath =
    "/measurement-agents/{agentUuid}/certified-measurement";
const std::string CertifiedMeasurementService::measurementsPath =
    "/measurement-agents/{agentUuid}/certified-measurement/measurements";
const std::string CertifiedMeasurementService::historyPath =
    "/measurement-agents/{agentUuid}/past-certified-measurements";

namespace {

// The payload from the user interface's text, which must be a JSON object
// of its own: it is parsed alone, never pasted into the envelope's text, so
// that it cannot add members (a "request_info" of its choosing) beside "data".
template <class Dto>
std::optional<Dto> readPayload(const std::string& text, Poco::Logger& logger, const char* what) {
    try {
        return boost::json::value_to<Dto>(BoostJsonHelper::parse(text));
    } catch (const std::exception& error) {
        poco_error_f2(logger, "%s not sent: cannot read it: %s", std::string(what), std::string(error.what()));
        return std::nullopt;
    }
}

rest::Query languageQuery(const std::optional<std::string>& lang) {
    rest::Query query;
    rest::put(query, "lang", lang);
    return query;
}

}  // namespace

CertifiedMeasurementService::CertifiedMeasurementService() : requestService(&RequestService::get()) {}

std::optional<std::string> CertifiedMeasurementService::formPayload(const std::string& formJson) {
    const auto form = readPayload<CertifiedMeasurementFormSubmitDto>(
        formJson, Poco::Logger::get("CertifiedMeasurementService"), "certified measurement form");
    return form ? std::optional<std::string>(BoostJsonHelper::print(*form)) : std::nullopt;
}

std::optional<std::string> CertifiedMeasurementService::initiationPayload(const std::string& json) {
    const auto initiation = readPayload<CertifiedMeasurementInitiationDto>(
        json, Poco::Logger::get("CertifiedMeasurementService"), "certified measurement initiation");
    return initiation ? std::optional<std::string>(BoostJsonHelper::print(*initiation)) : std::nullopt;
}

Poco::Logger& CertifiedMeasurementService::getLogger() const {
    return Poco::Logger::get("CertifiedMeasurementService");
}

std::optional<std::string> CertifiedMeasurementService::withoutBody(const std::string& url, const std::string& path,
                                                                    const char* method, const std::string& agentUuid,
                                                                    const std::optional<std::string>& lang,
                                                                    std::optional<int> page,
                                                                    std::optional<int> size) const {
    const auto address = rest::address(*requestService, getLogger(), url, path, agentUuid);
    if (!address) {
        return std::nullopt;
    }
    rest::Query query = languageQuery(lang);
    rest::put(query, "page", page);
    rest::put(query, "size", size);
    return rest::send(*requestService, *address, method, NoRequestBody{}, query, requestTimeoutMs);
}

std::optional<std::string> CertifiedMeasurementService::getCertifiedMeasurementSettings(
    const std::string& url, const std::string& agentUuid, std::optional<std::string> lang) const {
    return withoutBody(url, settingsPath, "GET", agentUuid, lang);
}

std::optional<std::string> CertifiedMeasurementService::createCertifiedMeasurement(
    const std::string& url, const std::string& agentUuid, const std::string& formJson,
    std::optional<std::string> lang) const {
    const auto address = rest::address(*requestService, getLogger(), url, certifiedMeasurementPath, agentUuid);
    if (!address) {
        return std::nullopt;
    }
    auto form = readPayload<CertifiedMeasurementFormSubmitDto>(formJson, getLogger(), "certified measurement form");
    if (!form) {
        return std::nullopt;
    }
    ApiRequest<CertifiedMeasurementFormSubmitDto> request;
    request.data = std::move(*form);
    ApiDataParser::fillAdditionalRequestInfoParams(request.request_info, agentUuid, lang);
    if (!agentUuid.empty()) {
        request.data.agent_uuid = agentUuid;
    }
    return rest::send(*requestService, *address, "POST", request, languageQuery(lang), requestTimeoutMs);
}

std::optional<std::string> CertifiedMeasurementService::getCertifiedMeasurement(
    const std::string& url, const std::string& agentUuid, std::optional<std::string> lang) const {
    return withoutBody(url, certifiedMeasurementPath, "GET", agentUuid, lang);
}

std::optional<std::string> CertifiedMeasurementService::canPerformCertifiedMeasurement(
    const std::string& url, const std::string& agentUuid, const std::string& json,
    std::optional<std::string> lang) const {
    const auto address = rest::address(*requestService, getLogger(), url, measurementsPath, agentUuid);
    if (!address) {
        return std::nullopt;
    }
    auto initiation =
        readPayload<CertifiedMeasurementInitiationDto>(json, getLogger(), "certified measurement initiation");
    if (!initiation) {
        return std::nullopt;
    }
    ApiRequest<CertifiedMeasurementInitiationDto> request;
    request.data = std::move(*initiation);
    ApiDataParser::fillAdditionalRequestInfoParams(request.request_info, agentUuid, lang);
    return rest::send(*requestService, *address, "POST", request, languageQuery(lang), requestTimeoutMs);
}

std::optional<std::string> CertifiedMeasurementService::completeCertifiedMeasurement(
    const std::string& url, const std::string& agentUuid, bool sendComplaintToProvider,
    std::optional<std::string> lang) const {
    const auto address = rest::address(*requestService, getLogger(), url, certifiedMeasurementPath, agentUuid);
    if (!address) {
        return std::nullopt;
    }
    ApiRequest<BasicRequest> request;  // a payload of the empty type name alone
    ApiDataParser::fillAdditionalRequestInfoParams(request.request_info, agentUuid, lang);
    rest::Query query = languageQuery(lang);
    if (sendComplaintToProvider) {
        query["send_complaint_to_provider"] = "true";
    }
    return rest::send(*requestService, *address, "PUT", request, query, completionTimeoutMs);
}

std::optional<std::string> CertifiedMeasurementService::abortCertifiedMeasurement(
    const std::string& url, const std::string& agentUuid, std::optional<std::string> lang) const {
    return withoutBody(url, certifiedMeasurementPath, "DELETE", agentUuid, lang);
}

std::optional<std::string> CertifiedMeasurementService::getCertifiedMeasurementHistory(
    const std::string& url, const std::string& agentUuid, std::optional<std::string> lang, std::optional<int> page,
    std::optional<int> size) const {
    return withoutBody(url, historyPath, "GET", agentUuid, lang, page, size);
}

}  // namespace tervane::measurement_sdk
