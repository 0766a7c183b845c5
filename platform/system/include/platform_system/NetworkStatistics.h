#pragma once

// Network facts in the shape the desktop host hands them out (the interface
// list with byte counters, the configured interfaces with their kinds, the
// default-route query), answered from /sys and /proc on Linux.

#include <cstdint>
#include <string>
#include <vector>

namespace tervane::platform {

struct InterfaceByteCounters {
    std::string name;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
};

// Every interface under <sys>/class/net with its byte totals, sorted by name.
// False, with `error` naming the file and the reason, when the list or the
// counters of a listed interface cannot be read. An interface that disappears
// while the list is read is left out rather than failing the list.
bool interfaceList(std::vector<InterfaceByteCounters>& list, std::string& error);

enum class InterfaceKind {
    Ethernet,
    IEEE80211,  // Wi-Fi
    WWAN,       // mobile broadband
    Other,
};

struct ConfiguredInterface {
    std::string bsdName;
    InterfaceKind kind = InterfaceKind::Other;
};

// The interfaces under <sys>/class/net, sorted by name, with their kinds:
// a "wireless" entry, a "phy80211" entry or DEVTYPE=wlan in "uevent" make
// Wi-Fi; DEVTYPE=wwan makes mobile broadband; link type 1 makes Ethernet.
std::vector<ConfiguredInterface> configuredInterfaces();

// What "route get default" prints, made from <proc>/net/route: the IPv4
// default route that is up with the lowest metric (the first on a tie), with
// its "interface: " line. Empty when there is no default route. An active
// interface override replaces the routing table.
std::string routeGetDefault();

}  // namespace tervane::platform
