#include "helper/NetworkHelper.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

namespace tervane::measurement_library {

namespace {

Poco::Logger& logger() {
    static Poco::Logger& instance = Poco::Logger::get("NetworkHelper");
    return instance;
}

const Poco::Net::IPAddress* firstOf(const NetworkHelper::ListedInterface& entry, Poco::Net::IPAddress::Family family) {
    for (const auto& address : entry.addresses) {
        if (address.family() == family) return &address;
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<Interface> NetworkHelper::selectActiveInterface(const std::vector<ListedInterface>& entries) {
    auto result = std::make_unique<Interface>();
    for (const auto& entry : entries) {
        if (entry.loopback || !entry.running || !entry.up || entry.addresses.empty() ||
            entry.addresses.front().isLinkLocal())
            continue;

        result->interfaceName = entry.name;
        result->index = entry.index;
        if (entry.type == Poco::Net::NetworkInterface::NI_TYPE_IEEE80211) {
            result->networkType = 99;
        } else if (entry.type == Poco::Net::NetworkInterface::NI_TYPE_ETHERNET_CSMACD) {
            result->networkType = 98;
        }

        if (const auto* v4 = firstOf(entry, Poco::Net::IPAddress::IPv4)) {
            result->ipv4Address = v4->toString();
        } else if (const auto* v6 = firstOf(entry, Poco::Net::IPAddress::IPv6)) {
            std::string text = v6->toString();
            auto zone = text.find('%');
            if (zone != std::string::npos && zone != 0) text.erase(zone);
            result->ipv6Address = text;
        }
        break;
    }
    return result;
}

std::unique_ptr<Interface> NetworkHelper::getActiveInterface() {
    std::vector<ListedInterface> entries;
    try {
        for (const auto& iface : Poco::Net::NetworkInterface::list(true, true)) {
            ListedInterface entry;
            entry.name = iface.name();
            entry.index = static_cast<int32_t>(iface.index());
            entry.type = iface.type();
            entry.loopback = iface.isLoopback();
            entry.running = iface.isRunning();
            entry.up = iface.isUp();
            for (const auto& tuple : iface.addressList()) {
                entry.addresses.push_back(tuple.get<Poco::Net::NetworkInterface::IP_ADDRESS>());
            }
            entries.push_back(std::move(entry));
        }
    } catch (const Poco::Exception& e) {
        poco_warning_f1(logger(), "could not list the network interfaces: %s", e.displayText());
    }
    return selectActiveInterface(entries);
}

std::optional<std::string> NetworkHelper::getLocalIpv4Address() {
    auto active = getActiveInterface();
    if (active->ipv4Address.empty()) return std::nullopt;
    return active->ipv4Address;
}

std::optional<std::string> NetworkHelper::getLocalIpv6Address() {
    auto active = getActiveInterface();
    if (active->ipv6Address.empty()) return std::nullopt;
    return active->ipv6Address;
}

}  // namespace tervane::measurement_library
