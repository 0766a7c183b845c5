#include "service/VylService.h"

#include <Poco/Format.h>

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "dto/ApiRequest.h"
#include "dto/ApiResponse.h"
#include "dto/BasicRequest.h"
#include "dto/RegistrationRequest.h"
#include "helper/SentryHelper.h"
#include "json/EnvelopeJson.h"
#include "json/StartParametersJson.h"
#include "service/ApiDataParser.h"
#include "service/MeasurementExecutorService.h"
#include "service/RequestService.h"
#include "service/RequestServiceJson.h"

namespace tervane::measurement_sdk {

using measurement_library::ApiRequest;
using measurement_library::MeasurementExecutorService;
using measurement_library::MeasurementResultResponse;
using measurement_library::RequestService;
using measurement_library::RunnerConfiguration;
using measurement_library::SentryHelper;
using measurement_library::StartMeasurementParameters;

const std::string VylService::postRegisterClient = "/measurement-agents";

namespace {

// The registration payload as this facade sends it: the core's payload type
// holds the terms version as an unsigned 16-bit number (so the host's "none
// given", -1, would go out as 65535) and never writes the group name. Here
// each of the two goes out when it was given and is left out when not.
struct AgentRegistrationRequest : measurement_library::BasicRequest {
    AgentRegistrationRequest() : BasicRequest(measurement_library::RegistrationRequest::deserializeType) {}

    bool terms_and_conditions_accepted = false;
    std::optional<std::uint16_t> terms_and_conditions_accepted_version;
    std::optional<std::string> group_name;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const AgentRegistrationRequest& request) {
    boost::json::object& object = value.emplace_object();
    object["deserialize_type"] = request.deserialize_type;
    object["terms_and_conditions_accepted"] = request.terms_and_conditions_accepted;
    measurement_library::insert(object, "terms_and_conditions_accepted_version",
                                request.terms_and_conditions_accepted_version);
    measurement_library::insert(object, "group_name", request.group_name);
}

struct TokenSuffixSetting {
    std::mutex mutex;
    std::string suffix;
};

TokenSuffixSetting& tokenSuffixSetting() {
    static TokenSuffixSetting setting;
    return setting;
}

}  // namespace

VylService::VylService() : requestService(&RequestService::get()) {}

Poco::Logger& VylService::getLogger() const {
    static Poco::Logger& logger = Poco::Logger::get("VylService");
    return logger;
}

std::optional<std::string> VylService::registerAgent(const std::string& url, std::optional<std::string> agentUuid,
                                                     int tcVersionAccepted, bool tcAccepted,
                                                     std::optional<std::string> groupName,
                                                     std::optional<std::string> lang) const {
    ApiRequest<AgentRegistrationRequest> request;
    request.data.terms_and_conditions_accepted = tcAccepted;
    if (tcVersionAccepted >= 0 && tcVersionAccepted <= UINT16_MAX) {
        request.data.terms_and_conditions_accepted_version = static_cast<std::uint16_t>(tcVersionAccepted);
    } else if (tcVersionAccepted != termsVersionNotGiven) {
        poco_warning_f1(getLogger(), "accepted terms version %d is out of range; not sent", tcVersionAccepted);
    }
    request.data.group_name = std::move(groupName);
    ApiDataParser::fillAdditionalRequestInfoParams(request.request_info, agentUuid.value_or(""), lang);

    std::map<std::string, std::string> query;
    if (lang) {
        query["lang"] = *lang;
    }
    try {
        auto answer = requestService->performRequest(url + postRegisterClient, "POST", request, query,
                                                     requestTimeoutMs);
        if (!answer) {
            return std::nullopt;
        }
        return std::get<1>(std::move(*answer));
    } catch (const std::exception& e) {
        poco_error_f1(getLogger(), "registration request failed: %s", std::string(e.what()));
        return std::nullopt;
    }
}

std::unique_ptr<MeasurementResultResponse> VylService::startMeasurement(const StartMeasurementParameters& parameters,
                                                                       std::string* failure) {
    Poco::Logger& logger = getLogger();
    if (logger.information()) {
        logger.information(Poco::format("is anonymous mode: %b", parameters.anonymousModeEnabled));
        logger.information(Poco::format("certified measurement uuid: %s",
                                        parameters.certifiedMeasurementUuid.value_or("n/a")));
        logger.information(
            Poco::format("override collector url?: %s", parameters.overrideCollectorUrl.value_or("no")));
    }
    MeasurementExecutorService* executor = MeasurementExecutorService::get();
    try {
        std::unique_ptr<RunnerConfiguration> configuration = parseIntoRunnerConfiguration(parameters);
        auto answer = executor->executeFullMeasurement(*configuration, true, true, true);
        if (!answer) {
            if (failure) {
                *failure = "the run was stopped, or the collector accepted no report";
            }
            return nullptr;
        }
        return std::make_unique<MeasurementResultResponse>(std::move(answer->data));
    } catch (const std::exception& e) {
        poco_error_f1(logger, "error running measurement: %s", std::string(e.what()));
        if (failure) {
            *failure = e.what();
        }
        SentryHelper::captureException(e);
        return nullptr;
    }
}

std::unique_ptr<RunnerConfiguration> VylService::parseIntoRunnerConfiguration(
    const StartMeasurementParameters& parameters) const {
    auto configuration = std::make_unique<RunnerConfiguration>();
    configuration->agentUuid = parameters.agentUuid;
    configuration->controllerUrl = parameters.controllerUrl;
    configuration->overrideCollectorUrl = parameters.overrideCollectorUrl.value_or("");
    configuration->logReport = true;
    configuration->useLogPattern = true;
    configuration->logLevel = 7;
    configuration->qosControlTokenSuffix = qosControlTokenSuffix();
    configuration->startMeasurementParameters = std::make_shared<StartMeasurementParameters>(parameters);
    return configuration;
}

void VylService::stopMeasurement() { MeasurementExecutorService::get()->stop(); }

StartMeasurementParameters VylService::readStartMeasurementParameters(const std::string& text) {
    return measurement_library::parseStartMeasurementParameters(text);
}

void VylService::setQosControlTokenSuffix(std::string suffix) {
    TokenSuffixSetting& setting = tokenSuffixSetting();
    std::lock_guard lock(setting.mutex);
    setting.suffix = std::move(suffix);
}

std::string VylService::qosControlTokenSuffix() {
    TokenSuffixSetting& setting = tokenSuffixSetting();
    std::lock_guard lock(setting.mutex);
    return setting.suffix;
}

}  // namespace tervane::measurement_sdk
