#include "helper/MacOSSystemHelper.h"

#include <regex>

#include "platform_system/NetworkStatistics.h"

namespace tervane::measurement_library {

std::optional<std::string> MacOSSystemHelper::findInterfaceInRouteOutput(const std::string& output) {
    static const std::regex interfaceLine(R"(interface: ([^\s]+))");
    std::smatch match;
    if (!std::regex_search(output, match, interfaceLine)) return std::nullopt;
    return match[1].str();
}

std::optional<std::string> MacOSSystemHelper::getActiveNetworkInterface() {
    return findInterfaceInRouteOutput(platform::routeGetDefault());
}

uint16_t MacOSSystemHelper::getCurrentNetworkType() {
    auto active = getActiveNetworkInterface();
    if (!active) return NETWORK_TYPE_LAN;
    for (const auto& candidate : platform::configuredInterfaces()) {
        if (candidate.bsdName != *active) continue;
        switch (candidate.kind) {
            case platform::InterfaceKind::IEEE80211:
                return NETWORK_TYPE_WLAN;
            case platform::InterfaceKind::WWAN:
                return NETWORK_TYPE_CELLULAR;
            default:
                return NETWORK_TYPE_LAN;
        }
    }
    return NETWORK_TYPE_LAN;
}

}  // namespace tervane::measurement_library
