#pragma once

// Live facts about the device for the user interface: the core's periodic
// system-information sampler, and the agent's public addresses as the
// IPv4-only and IPv6-only echoes see them.
//
// Threads: start, stop and the destructor from one owning thread at a time
// (the host's background queue); the callback runs on the sampler's own
// thread, once a second, never twice at once. Liveness: the first sample
// comes one second after start; stop waits for the sampler's thread, up to
// one period and one sample; requestAgentIp blocks for up to 10 s per echo.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "service/InformationCallback.h"
#include "service/SystemInformationService.h"

namespace tervane::measurement_sdk {

class InformationCollectorService {
public:
    using Callback = std::function<void(std::shared_ptr<measurement_library::InformationCallback>)>;
    static constexpr std::chrono::milliseconds samplingPeriod{1000};

    InformationCollectorService() = default;

    // A start while the sampler runs changes nothing: the first callback stays.
    void start(Callback callback);
    void stop();

    // "IPv4"/"IPv6" with "PUBLIC", "NAT" or "UNKNOWN", and "IPv4_IP"/"IPv6_IP"
    // with the reported address, for each echo address that is given.
    std::map<std::string, std::string> requestAgentIp(const std::optional<std::string>& ipv4EchoUrl,
                                                      const std::optional<std::string>& ipv6EchoUrl);

private:
    measurement_library::SystemInformationService systemInformationService;
};

}  // namespace tervane::measurement_sdk
