#pragma once

// The IP echo: how the agent is seen from outside. Both calls send their
// requests through the request service, so they belong to the control-server
// client, above the probe services whose keys they use.

#include <map>
#include <optional>
#include <string>

namespace tervane::measurement_library {

class IpEchoService {
public:
    // The address the IP echo at baseAddress + "/ip" reports for this agent
    // (possibly empty); empty when it gives no readable answer. Runs on the
    // caller's thread, up to about 10 s.
    static std::optional<std::string> getPublicIpAddress(std::string baseAddress);

    // How the agent is seen from outside, per address family: asks the
    // IPv4-only and then the IPv6-only echo (each only when given) and files
    // "PUBLIC", "NAT" or "UNKNOWN" under SystemInformationService::KEY_IPV4 /
    // KEY_IPV6, with the reported address under KEY_IPV4_IP / KEY_IPV6_IP.
    // Runs on the caller's thread and takes up to about 10 s per echo; never
    // throws for network failures.
    static std::map<std::string, std::string> requestAgentIp(std::optional<std::string> ipv4EchoAddress,
                                                             std::optional<std::string> ipv6EchoAddress);
};

}  // namespace tervane::measurement_library
