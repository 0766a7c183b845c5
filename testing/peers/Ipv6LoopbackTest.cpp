// The IPv6 probe (support/Ipv6Loopback.h) decides whether the tests that need ::1 run or skip.
// A probe that wrongly found no IPv6 would skip them all and leave the suite green, so it is held
// against the machine's own account of its loopback: the kernel's address list and the loopback's
// disable_ipv6 switch.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "support/Ipv6Loopback.h"

namespace {

// True when /proc/net/if_inet6 (absent where the kernel has no IPv6) lists ::1 on lo.
bool kernelListsLoopbackAddress() {
    std::ifstream list("/proc/net/if_inet6");
    std::string line;
    while (std::getline(list, line)) {
        // address, interface index, prefix length, scope, flags, interface name
        std::istringstream fields(line);
        std::string address, index, prefix, scope, flags, name;
        fields >> address >> index >> prefix >> scope >> flags >> name;
        if (address == "00000000000000000000000000000001" && name == "lo") return true;
    }
    return false;
}

// The loopback's disable_ipv6 as the kernel gives it; nothing where it cannot be read.
std::optional<std::string> loopbackDisableIpv6() {
    std::ifstream file("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
    std::string value;
    if (!(file >> value)) return std::nullopt;
    return value;
}

TEST(Ipv6Loopback, TheProbeAgreesWithTheMachinesAccountOfItsLoopback) {
    const std::optional<std::string> probed = tervane::testing::detail::probeIpv6Loopback();
    // What the tests ask is the same answer, kept for the process.
    EXPECT_EQ(tervane::testing::ipv6LoopbackUnavailable(), probed);

    if (!kernelListsLoopbackAddress()) {
        ASSERT_TRUE(probed.has_value()) << "the probe reached ::1, which the kernel does not list on lo";
        EXPECT_TRUE(std::regex_match(*probed, std::regex("no IPv6 on this machine's loopback: cannot "
                                                         "(open a socket for|bind|listen on|read|open a socket to|"
                                                         "reach) \\[::1\\]: .+")))
            << *probed;
        return;
    }
    const std::optional<std::string> disabled = loopbackDisableIpv6();
    if (disabled != "0") {
        GTEST_SKIP() << "the kernel lists ::1 on lo, but lo's disable_ipv6 reads "
                     << (disabled ? "'" + *disabled + "'" : std::string("nothing"))
                     << ": this machine's account says neither yes nor no";
    }
    EXPECT_EQ(probed, std::nullopt) << "lo has ::1 and IPv6 on, yet the probe says: " << *probed;
}

}  // namespace
