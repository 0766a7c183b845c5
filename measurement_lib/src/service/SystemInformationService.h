#pragma once

// The process-facing owner of a system-information sampler, and the keeper of
// the application information the user interface sends.

#include <memory>
#include <string>

#include "service/system/MacOSSystemInformationService.h"

namespace tervane::measurement_library {

class SystemInformationService {
public:
    SystemInformationService();
    ~SystemInformationService();
    SystemInformationService(const SystemInformationService&) = delete;
    SystemInformationService& operator=(const SystemInformationService&) = delete;

    std::unique_ptr<MacOSSystemInformationService> platformService;

    // Application information, written by the facade with "setFlutterConfiguration"
    // and read whenever a request description is filled. Nothing writes `lang`.
    static std::string appVersionName;
    static int appVersionCode;
    static std::string appGitRevision;
    static std::string timezone;
    static std::string lang;

    // Keys and path of the agent-address request.
    static const std::string IP_REQUEST_PATH;
    static const std::string KEY_IPV4;
    static const std::string KEY_IPV4_IP;
    static const std::string KEY_IPV6;
    static const std::string KEY_IPV6_IP;
    static const std::string KEY_PUBLIC;
    static const std::string KEY_NAT;
    static const std::string KEY_UNKNOW;

    // The agent-address request that files its answers under these keys:
    // IpEchoService::requestAgentIp (service/IpEchoService.h).
};

}  // namespace tervane::measurement_library
