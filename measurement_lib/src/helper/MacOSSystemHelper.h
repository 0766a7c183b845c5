#pragma once

// The interface of the default route and its network type. Stateless; runs on
// the caller's thread and asks the system afresh on every call.

#include <cstdint>
#include <optional>
#include <string>

namespace tervane::measurement_library {

class MacOSSystemHelper {
public:
    static constexpr uint16_t NETWORK_TYPE_LAN = 98;
    static constexpr uint16_t NETWORK_TYPE_WLAN = 99;
    static constexpr uint16_t NETWORK_TYPE_CELLULAR = 105;

    // The name of the interface that carries the default route; empty without one.
    static std::optional<std::string> getActiveNetworkInterface();

    // 99 for Wi-Fi, 105 for mobile broadband, 98 for anything else and when no
    // active interface is known.
    static uint16_t getCurrentNetworkType();

    // The name after the first "interface: " in a default-route query's output.
    static std::optional<std::string> findInterfaceInRouteOutput(const std::string& output);
};

}  // namespace tervane::measurement_library
