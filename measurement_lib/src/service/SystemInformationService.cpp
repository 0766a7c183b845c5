#include "service/SystemInformationService.h"

namespace tervane::measurement_library {

std::string SystemInformationService::appVersionName;
int SystemInformationService::appVersionCode = 0;
std::string SystemInformationService::appGitRevision;
std::string SystemInformationService::timezone;
std::string SystemInformationService::lang;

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
