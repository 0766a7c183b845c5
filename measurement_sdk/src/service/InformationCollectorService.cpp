#include "service/InformationCollectorService.h"

#include <utility>

#include "service/IpEchoService.h"

namespace tervane::measurement_sdk {

void InformationCollectorService::start(Callback callback) {
    systemInformationService.platformService->start(std::move(callback), samplingPeriod);
}

void InformationCollectorService::stop() { systemInformationService.platformService->stop(); }

std::map<std::string, std::string> InformationCollectorService::requestAgentIp(
    const std::optional<std::string>& ipv4EchoUrl, const std::optional<std::string>& ipv6EchoUrl) {
    return measurement_library::IpEchoService::requestAgentIp(ipv4EchoUrl, ipv6EchoUrl);
}

}  // namespace tervane::measurement_sdk
