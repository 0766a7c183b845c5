#include "service/SystemInformationService.h"

#include <mutex>
#include <utility>

namespace tervane::measurement_library {

namespace {

struct ApplicationInformationSlot {
    std::mutex mutex;
    SystemInformationService::ApplicationInformation information;
};

ApplicationInformationSlot& applicationInformationSlot() {
    static ApplicationInformationSlot slot;
    return slot;
}

}  // namespace

SystemInformationService::ApplicationInformation SystemInformationService::applicationInformation() {
    auto& slot = applicationInformationSlot();
    std::lock_guard lock(slot.mutex);
    return slot.information;
}

void SystemInformationService::setApplicationInformation(ApplicationInformation information) {
    auto& slot = applicationInformationSlot();
    std::lock_guard lock(slot.mutex);
    slot.information = std::move(information);
}

void SystemInformationService::setFlutterConfiguration(std::string appVersionName, int appVersionCode,
                                                       std::string appGitRevision, std::string timezone) {
    auto& slot = applicationInformationSlot();
    std::lock_guard lock(slot.mutex);
    slot.information.appVersionName = std::move(appVersionName);
    slot.information.appVersionCode = appVersionCode;
    slot.information.appGitRevision = std::move(appGitRevision);
    slot.information.timezone = std::move(timezone);
}

const std::string SystemInformationService::IP_REQUEST_PATH = "/ip";
const std::string SystemInformationService::KEY_IPV4 = "IPv4";
const std::string SystemInformationService::KEY_IPV4_IP = "IPv4_IP";
const std::string SystemInformationService::KEY_IPV6 = "IPv6";
const std::string SystemInformationService::KEY_IPV6_IP = "IPv6_IP";
const std::string SystemInformationService::KEY_PUBLIC = "PUBLIC";
const std::string SystemInformationService::KEY_NAT = "NAT";
const std::string SystemInformationService::KEY_UNKNOW = "UNKNOWN";

SystemInformationService::SystemInformationService()
    : platformService(std::make_unique<MacOSSystemInformationService>()) {}

SystemInformationService::~SystemInformationService() = default;

}  // namespace tervane::measurement_library
