#pragma once

// The active network interface with its local address. Stateless; runs on the
// caller's thread.

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetworkInterface.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tervane::measurement_library {

struct Interface {
    int32_t index = -1;
    std::string ipv4Address;    // dotted form
    std::string ipv6Address;    // without a zone suffix
    std::string interfaceName;
    int32_t networkType = 98;   // 99 for Wi-Fi
};

class NetworkHelper {
public:
    // One entry of the system's interface list, as far as the choice of the
    // active interface looks at it.
    struct ListedInterface {
        std::string name;
        int32_t index = -1;
        Poco::Net::NetworkInterface::Type type = Poco::Net::NetworkInterface::NI_TYPE_OTHER;
        bool loopback = false;
        bool running = false;
        bool up = false;
        std::vector<Poco::Net::IPAddress> addresses;
    };

    // Never null; keeps its initial values when no interface qualifies.
    static std::unique_ptr<Interface> getActiveInterface();
    static std::optional<std::string> getLocalIpv4Address();
    static std::optional<std::string> getLocalIpv6Address();

    // The first entry that is up, running, no loopback and whose first address
    // is not link-local; later entries are not looked at.
    static std::unique_ptr<Interface> selectActiveInterface(const std::vector<ListedInterface>& entries);

    // How the agent is seen from outside: IpEchoService (service/IpEchoService.h).
};

}  // namespace tervane::measurement_library
