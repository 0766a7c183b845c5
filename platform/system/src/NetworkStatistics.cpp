#include "platform_system/NetworkStatistics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "FileReading.h"
#include "platform_system/SystemRoots.h"
#include "platform_text/Hex.h"

namespace tervane::platform {

namespace {

constexpr unsigned routeFlagUp = 0x1;       // RTF_UP
constexpr unsigned routeFlagGateway = 0x2;  // RTF_GATEWAY
constexpr unsigned linkTypeEthernet = 1;    // ARPHRD_ETHER

std::string netClassDirectory() { return SystemRoots::sysRoot() + "/class/net"; }

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Interface directories only: the class directory can also hold plain files
// (bonding_masters, for one).
bool listInterfaceNames(std::vector<std::string>& names, std::string& error) {
    const std::string directory = netClassDirectory();
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec), end;
    if (ec) {
        error = directory + ": " + ec.message();
        return false;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            error = directory + ": " + ec.message();
            return false;
        }
        std::error_code typeError;
        if (it->is_directory(typeError)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return true;
}

enum class CounterRead { Ok, Vanished, Failed };

CounterRead readCounter(const std::string& interfaceDirectory, const char* counter, uint64_t& value,
                        std::string& error) {
    const std::string path = interfaceDirectory + "/statistics/" + counter;
    auto file = detail::readFile(path);
    if (!file.ok()) {
        if (!exists(interfaceDirectory)) return CounterRead::Vanished;
        error = path + ": " + std::strerror(file.error);
        return CounterRead::Failed;
    }
    auto parsed = detail::parseUnsigned(file.text);
    if (!parsed) {
        error = path + ": not a byte count";
        return CounterRead::Failed;
    }
    value = *parsed;
    return CounterRead::Ok;
}

bool hasLine(const std::string& text, const std::string& wanted) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == wanted) return true;
    }
    return false;
}

InterfaceKind kindOf(const std::string& interfaceDirectory) {
    if (exists(interfaceDirectory + "/wireless") || exists(interfaceDirectory + "/phy80211"))
        return InterfaceKind::IEEE80211;
    auto uevent = detail::readFile(interfaceDirectory + "/uevent");
    if (uevent.ok()) {
        if (hasLine(uevent.text, "DEVTYPE=wlan")) return InterfaceKind::IEEE80211;
        if (hasLine(uevent.text, "DEVTYPE=wwan")) return InterfaceKind::WWAN;
    }
    auto type = detail::readFile(interfaceDirectory + "/type");
    if (type.ok() && detail::parseUnsigned(type.text) == linkTypeEthernet) return InterfaceKind::Ethernet;
    return InterfaceKind::Other;
}

std::optional<uint32_t> parseHex(const std::string& text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        const int digit = platform::text::hexDigitValue(c);
        if (digit < 0) return std::nullopt;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return value;
}

struct DefaultRoute {
    std::string interfaceName;
    uint32_t gateway = 0;  // as the kernel prints it: the address's bytes in memory order
    unsigned flags = 0;
    uint64_t metric = 0;
};

std::optional<DefaultRoute> findDefaultRoute() {
    auto file = detail::readFile(SystemRoots::procRoot() + "/net/route");
    if (!file.ok()) return std::nullopt;
    std::istringstream in(file.text);
    std::string line;
    std::getline(in, line);  // column titles
    std::optional<DefaultRoute> best;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
        auto destinationValue = parseHex(destination);
        auto maskValue = parseHex(mask);
        auto flagValue = parseHex(flags);
        auto gatewayValue = parseHex(gateway);
        auto metricValue = detail::parseUnsigned(metric);
        if (!destinationValue || !maskValue || !flagValue || !gatewayValue || !metricValue) continue;
        if (*destinationValue != 0 || *maskValue != 0 || (*flagValue & routeFlagUp) == 0) continue;
        if (!best || *metricValue < best->metric) best = DefaultRoute{name, *gatewayValue, *flagValue, *metricValue};
    }
    return best;
}

}  // namespace

bool interfaceList(std::vector<InterfaceByteCounters>& list, std::string& error) {
    std::vector<std::string> names;
    if (!listInterfaceNames(names, error)) return false;
    std::vector<InterfaceByteCounters> collected;
    collected.reserve(names.size());
    const std::string directory = netClassDirectory();
    for (const auto& name : names) {
        const std::string interfaceDirectory = directory + "/" + name;
        InterfaceByteCounters counters;
        counters.name = name;
        auto rx = readCounter(interfaceDirectory, "rx_bytes", counters.rxBytes, error);
        if (rx == CounterRead::Failed) return false;
        if (rx == CounterRead::Vanished) continue;
        auto tx = readCounter(interfaceDirectory, "tx_bytes", counters.txBytes, error);
        if (tx == CounterRead::Failed) return false;
        if (tx == CounterRead::Vanished) continue;
        collected.push_back(std::move(counters));
    }
    list = std::move(collected);
    return true;
}

std::vector<ConfiguredInterface> configuredInterfaces() {
    std::vector<std::string> names;
    std::string error;
    std::vector<ConfiguredInterface> interfaces;
    if (!listInterfaceNames(names, error)) return interfaces;
    const std::string directory = netClassDirectory();
    for (const auto& name : names) interfaces.push_back({name, kindOf(directory + "/" + name)});
    return interfaces;
}

std::string routeGetDefault() {
    std::optional<DefaultRoute> route;
    if (auto name = SystemRoots::activeInterfaceOverride()) {
        route = DefaultRoute{*name, 0, routeFlagUp, 0};
    } else {
        route = findDefaultRoute();
    }
    if (!route) return {};

    std::ostringstream out;
    out << "   route to: default\n"
        << "destination: default\n"
        << "       mask: default\n";
    const bool viaGateway = (route->flags & routeFlagGateway) != 0;
    if (viaGateway) {
        in_addr address{};
        address.s_addr = route->gateway;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) out << "    gateway: " << text << "\n";
    }
    out << "  interface: " << route->interfaceName << "\n"
        << "      flags: <UP," << (viaGateway ? "GATEWAY," : "") << "DONE>\n";
    return out.str();
}

}  // namespace tervane::platform
