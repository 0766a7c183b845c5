#pragma once

// The process-facing owner of a system-information sampler, and the keeper of
// the application information the user interface sends.

#include <map>
#include <memory>
#include <optional>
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

    // How the agent is seen from outside, per address family: asks the
    // IPv4-only and then the IPv6-only echo (each only when given) and files
    // "PUBLIC", "NAT" or "UNKNOWN" under KEY_IPV4 / KEY_IPV6, with the reported
    // address under KEY_IPV4_IP / KEY_IPV6_IP. Runs on the caller's thread and
    // takes up to about 10 s per echo; never throws for network failures.
    // Defined with the request service (service/AgentIpRequest.cpp).
    static std::map<std::string, std::string> requestAgentIp(std::optional<std::string> ipv4EchoAddress,
                                                             std::optional<std::string> ipv6EchoAddress);
};

}  // namespace tervane::measurement_library
