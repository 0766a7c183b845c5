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

    // What the user interface tells about the application. Nothing sets `lang`.
    struct ApplicationInformation {
        std::string appVersionName;
        int appVersionCode = 0;
        std::string appGitRevision;
        std::string timezone;
        std::string lang;
    };

    // Process-wide and guarded: the facade writes it ("setFlutterConfiguration")
    // from its own threads while a run may be filling request descriptions.
    // A reader always gets the members of one write together.
    static ApplicationInformation applicationInformation();
    static void setApplicationInformation(ApplicationInformation information);
    // Replaces the four members the user interface sends and keeps `lang`.
    static void setFlutterConfiguration(std::string appVersionName, int appVersionCode, std::string appGitRevision,
                                        std::string timezone);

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
