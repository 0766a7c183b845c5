#include "service/RequestCreationService.h"


#include "dto/ApiRequestInfo.h"
#include "helper/ProbeHelper.h"
#include "service/SystemInformationService.h"

namespace tervane::measurement_library {

namespace {

constexpr const char* agentType = "DESKTOP";
constexpr const char* platformName = "macOS";
constexpr const char* apiLevel = "v1";
constexpr const char* unknownDevice = "probe";
constexpr const char* defaultLanguage = "en_US";
constexpr const char* defaultTimezone = "UTC";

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

void RequestCreationService::fillApiRequestInfo(ApiRequestInfo& info) const {
    info.agent_type = agentType;
    info.agent_uuid = agentUuid;
    info.language = orIfEmpty(SystemInformationService::lang, defaultLanguage);
    info.timezone = orIfEmpty(SystemInformationService::timezone, defaultTimezone);
    info.os_name = osName;
    info.os_version = osVersion;
    info.os_platform = platformName;
    info.api_level = apiLevel;
    info.model = orIfEmpty(model, unknownDevice);
    info.code_name = orIfEmpty(codeName, unknownDevice);
    info.boardid = ProbeHelper::getBoardId();
    info.hostname = hostname;
    info.image_build_timestamp = imageBuildTimestamp;
    if (!SystemInformationService::appVersionName.empty()) {
        info.app_version_name = SystemInformationService::appVersionName;
    }
    if (SystemInformationService::appVersionCode > 0) {
        info.app_version_code = SystemInformationService::appVersionCode;
    }
    if (!SystemInformationService::appGitRevision.empty()) {
        info.app_git_revision = SystemInformationService::appGitRevision;
    }
}

}  // namespace tervane::measurement_library
