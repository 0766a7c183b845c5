#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helper/MacOSSystemHelper.h"
#include "helper/NetworkHelper.h"
#include "platform_system/NetworkStatistics.h"
#include "platform_system/SystemRoots.h"
#include "support/FakeSystemTree.h"

using tervane::measurement_library::MacOSSystemHelper;
using tervane::measurement_library::NetworkHelper;
using tervane::platform::SystemRoots;
using tervane::testing::FakeSystemTree;
using Route = FakeSystemTree::Route;
using Poco::Net::IPAddress;
using Poco::Net::NetworkInterface;

namespace {

// ---------------------------------------------------------------- route output

struct RouteOutputCase {
    const char* name;
    std::string output;
    std::optional<std::string> expected;
};
void PrintTo(const RouteOutputCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class RouteOutput : public ::testing::TestWithParam<RouteOutputCase> {};

TEST_P(RouteOutput, NamesTheInterfaceAfterTheFirstInterfaceLabel) {
    EXPECT_EQ(MacOSSystemHelper::findInterfaceInRouteOutput(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteOutput,
    ::testing::Values(
        RouteOutputCase{"HostOutput",
                        "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
                        "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n",
                        "en0"},
        RouteOutputCase{"NameEndsAtBlank", "interface: utun3 (tunnel)", "utun3"},
        RouteOutputCase{"NameEndsAtTab", "interface: en7\tx", "en7"},
        RouteOutputCase{"FirstOccurrenceWins", "interface: bridge0\ninterface: en1\n", "bridge0"},
        RouteOutputCase{"AnywhereInALine", "xxinterface: en2", "en2"},
        RouteOutputCase{"NoInterfaceLine", "route: writing to routing socket: not in table\n", std::nullopt},
        RouteOutputCase{"NoBlankAfterColon", "interface:en0\n", std::nullopt},
        RouteOutputCase{"NoNameAfterLabel", "interface: \n", std::nullopt},
        RouteOutputCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- active interface and type

struct FakeInterface {
    std::string name{};
    unsigned linkType = 1;
    std::string uevent{};
    bool wirelessDirectory = false;
    bool phyLink = false;
};

struct NetworkTypeCase {
    const char* name;
    std::vector<FakeInterface> interfaces;
    std::optional<std::vector<Route>> routes;  // empty: no route file at all
    std::optional<std::string> override;
    std::optional<std::string> active;
    uint16_t type;
};
void PrintTo(const NetworkTypeCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class ActiveInterfaceAndType : public ::testing::TestWithParam<NetworkTypeCase> {};

TEST_P(ActiveInterfaceAndType, FromTheDefaultRouteAndTheInterfaceDirectory) {
    const auto& c = GetParam();
    FakeSystemTree tree;
    for (const auto& i : c.interfaces) {
        auto base = tree.addInterface(i.name, i.linkType, i.uevent);
        if (i.wirelessDirectory) std::filesystem::create_directory(base / "wireless");
        if (i.phyLink) {
            std::filesystem::create_directories(tree.netClass().parent_path() / "ieee80211" / "phy0");
            std::filesystem::create_directory_symlink("../../ieee80211/phy0", base / "phy80211");
        }
    }
    if (c.routes) tree.writeRoutes(*c.routes);
    SystemRoots::setActiveInterfaceOverride(c.override);

    EXPECT_EQ(MacOSSystemHelper::getActiveNetworkInterface(), c.active);
    EXPECT_EQ(MacOSSystemHelper::getCurrentNetworkType(), c.type);
}

const std::vector<FakeInterface> everyKind = {
    {.name = "eth0"},
    {.name = "wlp2s0", .wirelessDirectory = true},
    {.name = "wlan1", .phyLink = true},
    {.name = "wlan2", .uevent = "DEVTYPE=wlan\nINTERFACE=wlan2\nIFINDEX=5\n"},
    {.name = "wwan0", .linkType = 65534, .uevent = "INTERFACE=wwan0\nDEVTYPE=wwan\n"},
    {.name = "tun0", .linkType = 65534},
    {.name = "lo", .linkType = 772},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveInterfaceAndType,
    ::testing::Values(
        NetworkTypeCase{"Ethernet", everyKind, std::vector<Route>{{.interfaceName = "eth0"}}, {}, "eth0", 98},
        NetworkTypeCase{"WirelessDirectory", everyKind, std::vector<Route>{{.interfaceName = "wlp2s0"}}, {}, "wlp2s0", 99},
        NetworkTypeCase{"Phy80211Link", everyKind, std::vector<Route>{{.interfaceName = "wlan1"}}, {}, "wlan1", 99},
        NetworkTypeCase{"DevtypeWlan", everyKind, std::vector<Route>{{.interfaceName = "wlan2"}}, {}, "wlan2", 99},
        NetworkTypeCase{"DevtypeWwan", everyKind, std::vector<Route>{{.interfaceName = "wwan0"}}, {}, "wwan0", 105},
        NetworkTypeCase{"TunnelIsLan", everyKind, std::vector<Route>{{.interfaceName = "tun0"}}, {}, "tun0", 98},
        NetworkTypeCase{"RouteToUnlistedInterface", everyKind, std::vector<Route>{{.interfaceName = "ppp0"}}, {}, "ppp0",
                        98},
        NetworkTypeCase{"NoDefaultRoute", everyKind,
                        std::vector<Route>{{.interfaceName = "wlan2", .destination = "0000A8C0", .mask = "00FFFFFF"}},
                        {}, std::nullopt, 98},
        NetworkTypeCase{"DefaultRouteNotUp", everyKind,
                        std::vector<Route>{{.interfaceName = "wlan2", .flags = "0002"}}, {}, std::nullopt, 98},
        NetworkTypeCase{"HostRouteIsNoDefault", everyKind,
                        std::vector<Route>{{.interfaceName = "wlan2", .mask = "FFFFFFFF"}}, {}, std::nullopt, 98},
        NetworkTypeCase{"EmptyRoutingTable", everyKind, std::vector<Route>{}, {}, std::nullopt, 98},
        NetworkTypeCase{"NoRoutingTable", everyKind, std::nullopt, {}, std::nullopt, 98},
        NetworkTypeCase{"SeveralRoutesLowestMetricWins", everyKind,
                        std::vector<Route>{{.interfaceName = "eth0", .destination = "0000A8C0", .mask = "00FFFFFF"},
                                           {.interfaceName = "eth0", .metric = 600},
                                           {.interfaceName = "wwan0", .metric = 700},
                                           {.interfaceName = "wlan2", .metric = 100},
                                           {.interfaceName = "tun0", .flags = "0002", .metric = 5}},
                        {}, "wlan2", 99},
        NetworkTypeCase{"SeveralRoutesFirstWinsOnATie", everyKind,
                        std::vector<Route>{{.interfaceName = "wwan0", .metric = 50},
                                           {.interfaceName = "eth0", .metric = 50}},
                        {}, "wwan0", 105},
        NetworkTypeCase{"OverrideReplacesTheTable", everyKind, std::vector<Route>{{.interfaceName = "wlan2"}}, "lo", "lo",
                        98},
        NetworkTypeCase{"NoInterfacesAtAll", {}, std::vector<Route>{{.interfaceName = "wlan2"}}, {}, "wlan2", 98}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RouteQuery, PrintsTheGatewayOfTheDefaultRouteLikeTheHostTool) {
    FakeSystemTree tree;
    tree.writeRoutes({{.interfaceName = "eth0", .gateway = "0101A8C0"}});
    const std::string text = tervane::platform::routeGetDefault();
    EXPECT_NE(text.find("destination: default\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    gateway: 192.168.1.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  interface: eth0\n"), std::string::npos) << text;
}

TEST(RouteQuery, LiveRoutingTableAgreesWithTheKernel) {
    SystemRoots::reset();
    auto active = MacOSSystemHelper::getActiveNetworkInterface();
    if (!active) GTEST_SKIP() << "this machine has no IPv4 default route";
    EXPECT_TRUE(std::filesystem::exists("/sys/class/net/" + *active)) << *active;
}

// ---------------------------------------------------------------- NetworkHelper

NetworkHelper::ListedInterface listed(const std::string& name, std::vector<std::string> addresses,
                                      NetworkInterface::Type type = NetworkInterface::NI_TYPE_ETHERNET_CSMACD) {
    NetworkHelper::ListedInterface entry;
    entry.name = name;
    entry.index = static_cast<int32_t>(name.size());
    entry.type = type;
    entry.running = true;
    entry.up = true;
    for (const auto& a : addresses) entry.addresses.push_back(IPAddress(a));
    return entry;
}

struct SelectionCase {
    const char* name;
    std::vector<NetworkHelper::ListedInterface> entries;
    std::string interfaceName;
    std::string ipv4;
    std::string ipv6;
    int32_t networkType;
};
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class ActiveInterfaceSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(ActiveInterfaceSelection, FirstQualifyingEntryDescribesTheInterface) {
    const auto& c = GetParam();
    auto chosen = NetworkHelper::selectActiveInterface(c.entries);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->interfaceName, c.interfaceName);
    EXPECT_EQ(chosen->ipv4Address, c.ipv4);
    EXPECT_EQ(chosen->ipv6Address, c.ipv6);
    EXPECT_EQ(chosen->networkType, c.networkType);
    if (c.interfaceName.empty()) {
        EXPECT_EQ(chosen->index, -1);
    } else {
        EXPECT_EQ(chosen->index, static_cast<int32_t>(c.interfaceName.size()));
    }
}

auto loopback() {
    auto e = listed("lo", {"127.0.0.1"}, NetworkInterface::NI_TYPE_SOFTWARE_LOOPBACK);
    e.loopback = true;
    return e;
}
auto down(NetworkHelper::ListedInterface e) {
    e.up = false;
    return e;
}
auto notRunning(NetworkHelper::ListedInterface e) {
    e.running = false;
    return e;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveInterfaceSelection,
    ::testing::Values(
        SelectionCase{"Ipv4Ethernet", {loopback(), listed("eth0", {"192.168.1.20"})}, "eth0", "192.168.1.20", "", 98},
        SelectionCase{"WifiType",
                      {listed("wlan0", {"10.0.0.7"}, NetworkInterface::NI_TYPE_IEEE80211)},
                      "wlan0", "10.0.0.7", "", 99},
        SelectionCase{"OtherTypeStaysLan", {listed("ppp0", {"100.64.0.1"}, NetworkInterface::NI_TYPE_PPP)}, "ppp0",
                      "100.64.0.1", "", 98},
        SelectionCase{"Ipv6OnlyLosesItsZone", {listed("eth1", {"2001:db8::5%lo"})}, "eth1", "", "2001:db8::5", 98},
        SelectionCase{"Ipv6WithoutZone", {listed("eth1", {"2001:db8::6"})}, "eth1", "", "2001:db8::6", 98},
        SelectionCase{"LinkLocalFirstAddressIsSkipped",
                      {listed("eth0", {"fe80::1"}), listed("eth0", {"169.254.3.3"}), listed("eth2", {"10.1.1.1"})},
                      "eth2", "10.1.1.1", "", 98},
        SelectionCase{"DownAndNotRunningAreSkipped",
                      {down(listed("eth0", {"10.0.0.1"})), notRunning(listed("eth1", {"10.0.0.2"})),
                       listed("eth2", {"10.0.0.3"})},
                      "eth2", "10.0.0.3", "", 98},
        SelectionCase{"StopsAtTheFirstQualifyingEntry",
                      {listed("eth0", {"2001:db8::9"}), listed("eth0", {"192.0.2.9"})}, "eth0", "", "2001:db8::9", 98},
        SelectionCase{"Ipv4WinsWithinAnEntry", {listed("eth0", {"192.0.2.8", "2001:db8::8"})}, "eth0", "192.0.2.8", "",
                      98},
        SelectionCase{"NothingQualifies", {loopback(), listed("eth0", {"fe80::2"})}, "", "", "", 98},
        SelectionCase{"EmptyList", {}, "", "", "", 98}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkHelperTest, LiveInterfaceListGivesOneAddressFamily) {
    auto active = NetworkHelper::getActiveInterface();
    ASSERT_TRUE(active);
    auto v4 = NetworkHelper::getLocalIpv4Address();
    auto v6 = NetworkHelper::getLocalIpv6Address();
    if (active->interfaceName.empty()) {
        EXPECT_EQ(active->index, -1);
        EXPECT_FALSE(v4);
        EXPECT_FALSE(v6);
        return;
    }
    EXPECT_NE(active->interfaceName, "lo");
    EXPECT_GE(active->index, 0);
    EXPECT_NE(active->ipv4Address.empty(), active->ipv6Address.empty()) << "exactly one family is filled";
    EXPECT_EQ(v4.value_or(""), active->ipv4Address);
    EXPECT_EQ(v6.value_or(""), active->ipv6Address);
    EXPECT_EQ(active->ipv6Address.find('%'), std::string::npos);
}

}  // namespace
