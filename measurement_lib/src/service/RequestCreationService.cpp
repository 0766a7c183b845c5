#include "service/RequestCreationService.h"

#include "RunnerConfiguration.h"
#include "dto/ApiRequestInfo.h"
#include "dto/LmapControlDto.h"
#include "helper/ProbeHelper.h"
#include "service/SystemInformationService.h"

// Agent registration and LMAP report.
#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <stdexcept>

#include "dto/ApiRequest.h"
#include "dto/LmapReportDto.h"
#include "dto/RegistrationRequest.h"
#include "helper/LogMasking.h"
#include "helper/SentryHelper.h"
#include "json/ReportJson.h"
#include "tasks/EngineTaskResults.h"
#include "tasks/VylTaskResult.h"

namespace tervane::measurement_library {

namespace {

constexpr const char* agentType = "DESKTOP";
constexpr const char* platformName = "macOS";
constexpr const char* apiLevel = "v1";
constexpr const char* unknownDevice = "probe";
constexpr const char* defaultLanguage = "en_US";
constexpr const char* defaultTimezone = "UTC";
constexpr const char* agentGroup = "probe_runner";
constexpr const char* capabilityVersion = "1.0.0";

std::string orIfEmpty(const std::optional<std::string>& fact, const char* fallback) {
    return fact && !fact->empty() ? *fact : std::string(fallback);
}

std::string orIfEmpty(const std::string& value, const char* fallback) {
    return value.empty() ? std::string(fallback) : value;
}

}  // namespace

RequestCreationService::RequestCreationService()
    : hostname(ProbeHelper::getHostname()),
      imageBuildTimestamp(ProbeHelper::getImageBuildTimestampStr()),
      osName(ProbeHelper::getOsName()),
      osVersion(ProbeHelper::getOsVersion()),
      osPlatform(platformName),
      model(orIfEmpty(ProbeHelper::getModel(), unknownDevice)),
      codeName(orIfEmpty(ProbeHelper::getCodeName(), unknownDevice)) {}

RequestCreationService::~RequestCreationService() = default;

RequestCreationService& RequestCreationService::get() {
    static RequestCreationService service;
    return service;
}

RequestIdentity RequestIdentity::of(const RunnerConfiguration& configuration) {
    RequestIdentity identity;
    if (!configuration.agentUuid.empty()) {
        identity.agentUuid = configuration.agentUuid;
    }
    return identity;
}

void RequestCreationService::fillApiRequestInfo(ApiRequestInfo& info, const RequestIdentity& identity) const {
    const SystemInformationService::ApplicationInformation application =
        SystemInformationService::applicationInformation();
    info.agent_type = agentType;
    info.agent_uuid = identity.agentUuid;
    info.language = orIfEmpty(application.lang, defaultLanguage);
    info.timezone = orIfEmpty(application.timezone, defaultTimezone);
    info.os_name = osName;
    info.os_version = osVersion;
    info.os_platform = platformName;
    info.api_level = apiLevel;
    info.model = orIfEmpty(model, unknownDevice);
    info.code_name = orIfEmpty(codeName, unknownDevice);
    info.boardid = ProbeHelper::getBoardId();
    info.hostname = hostname;
    info.image_build_timestamp = imageBuildTimestamp;
    fillApplicationVersion(info, application);
}

void RequestCreationService::fillApplicationVersion(ApiRequestInfo& info,
                                                    const SystemInformationService::ApplicationInformation& application) {
    if (!application.appVersionName.empty()) {
        info.app_version_name = application.appVersionName;
    }
    if (application.appVersionCode > 0) {
        info.app_version_code = application.appVersionCode;
    }
    if (!application.appGitRevision.empty()) {
        info.app_git_revision = application.appGitRevision;
    }
}

// --- Agent registration and LMAP report -------------------------------------

std::unique_ptr<ApiRequest<RegistrationRequest>> RequestCreationService::createRegistrationRequest(
    const RequestIdentity& identity) const {
    auto request = std::make_unique<ApiRequest<RegistrationRequest>>();
    request->data.terms_and_conditions_accepted = true;
    request->data.terms_and_conditions_accepted_version = 1;
    fillApiRequestInfo(request->request_info, identity);
    return request;
}

namespace {

std::string withoutZoneDesignator(std::string time) {
    if (!time.empty() && time.back() == 'Z') {
        time.pop_back();
    }
    return time;
}

void widenTimes(SubMeasurementResult& entry, const TaskResult& result) {
    const uint64_t start = result.start_time_ns;
    const uint64_t end = result.start_time_ns + result.duration_ns;
    entry.status = "FINISHED";
    entry.relative_start_time_ns = std::min(entry.relative_start_time_ns.value_or(start), start);
    entry.relative_end_time_ns = std::max(entry.relative_end_time_ns.value_or(end), end);
}

}  // namespace

std::unique_ptr<LmapReportDto> RequestCreationService::createLmapReportDto(
    std::vector<TaskResult*> results, const RunnerConfiguration& configuration,
    const RequestIdentity& identity) const {
    Poco::Logger& logger = Poco::Logger::get("RequestCreationService");
    if (!identity.agentUuid) {
        const std::string message = "No agent uuid present. AgentUuid is required for lmap report dtos";
        poco_error(logger, message);
        SentryHelper::captureException(std::runtime_error(message));
        return nullptr;
    }

    auto report = std::make_unique<LmapReportDto>();
    report->date = withoutZoneDesignator(
        Poco::DateTimeFormatter::format(Poco::DateTime(), Poco::DateTimeFormat::ISO8601_FORMAT));
    report->local_time =
        withoutZoneDesignator(Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%dT%H:%M:%S"));
    poco_information_f2(logger, "Setting LMAP report date to %s and local_time to %s", report->date,
                        report->local_time);
    report->agent_id = *identity.agentUuid;
    if (ProbeHelper::getImageName()) {
        report->group_id = "probe_runner";
    }
    fillApiRequestInfo(report->additional_request_info, identity);
    if (const auto& start = configuration.startMeasurementParameters) {
        report->additional_request_info.anonymous_mode = start->anonymousModeEnabled;
        poco_information_f1(logger, "is anonymous mode: %b", start->anonymousModeEnabled);
        report->additional_request_info.certified_measurement_uuid = start->certifiedMeasurementUuid;
    }

    std::unique_ptr<QoSMeasurementResult> qos;
    const auto qosEntry = [&qos]() -> QoSMeasurementResult& {
        if (!qos) {
            qos = std::make_unique<QoSMeasurementResult>();
        }
        return *qos;
    };
    for (TaskResult* result : results) {
        if (auto* java = dynamic_cast<JavaTaskResult*>(result)) {
            if (java->raw_result.empty()) {
                poco_trace(logger, "Skipped empty java task result");
                continue;
            }
            std::string list;
            try {
                list = olderClientList(java->raw_result);
            } catch (const std::exception& error) {
                poco_warning_f1(logger, "Left the java task result out of the report: its result is no JSON list (%s)",
                                std::string(error.what()));
                continue;
            }
            poco_debug_f1(logger, "set the placeholder for string:\n%s", LogMasking::maskSecrets(java->raw_result));
            QoSMeasurementResult& entry = qosEntry();
            entry.results.push_back(java);
            entry.olderClientLists[java] = std::move(list);
            widenTimes(entry, *java);
        } else if (const auto* speed = dynamic_cast<const VylTaskResult*>(result)) {
            poco_information(logger, "trying to parse vyl result");
            LmapResultDto& entry = report->result.emplace_back();
            entry.results.push_back(std::make_unique<SpeedMeasurementResult>(speed));
        } else if (auto* program = dynamic_cast<ProgramTaskResult*>(result)) {
            poco_information(logger, "trying to parse program task result");
            auto programEntry = std::make_unique<ProgramTaskMeasurementResult>();
            programEntry->status = "FINISHED";
            programEntry->relative_start_time_ns = program->start_time_ns;
            programEntry->relative_end_time_ns = program->start_time_ns + program->duration_ns;
            programEntry->result = program;
            report->result.emplace_back().results.push_back(std::move(programEntry));
        } else if (result != nullptr) {
            QoSMeasurementResult& entry = qosEntry();
            entry.results.push_back(result);
            widenTimes(entry, *result);
        }
    }
    if (qos) {
        report->result.emplace_back().results.push_back(std::move(qos));
    }
    return report;
}

// -----------------------------------------------------------------------------

std::unique_ptr<LmapControlDto> RequestCreationService::createLmapControlDto(
    const RunnerConfiguration* configuration, const RequestIdentity& identity) const {
    auto document = std::make_unique<LmapControlDto>();
    document->agent.agent_id = identity.agentUuid;
    document->agent.group_id = agentGroup;
    document->capabilities.tasks.emplace_back("SPEED", capabilityVersion, identity.selectedMeasurementPeerIdentifier);
    document->capabilities.tasks.emplace_back("QOS", capabilityVersion);

    ApiRequestInfo& info = document->additional_request_info;
    if (configuration != nullptr && configuration->startMeasurementParameters) {
        info.certified_measurement_uuid = configuration->startMeasurementParameters->certifiedMeasurementUuid;
        if (info.certified_measurement_uuid) {
            document->capabilities.tasks.emplace_back("PROGRAM", capabilityVersion);
        }
    }
    fillApiRequestInfo(info, identity);

    if (info.app_version_name) {
        document->capabilities.version = *info.app_version_name;
        if (info.app_version_code) {
            document->capabilities.version += "+" + std::to_string(*info.app_version_code);
        }
    }
    return document;
}

}  // namespace tervane::measurement_library
