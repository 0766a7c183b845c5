#pragma once

// Test support: the one allocator of loopback ports that a test or script picks itself and hands
// to a server to listen on (the QoS test ports, dnsmasq, nginx, a port nobody listens on). Scripts
// get theirs from the same code through port-claim (testing/peers/port_claim_main.cpp).
//
// A port is drawn below the system's range of ephemeral ports, so no client socket of another
// test or program takes it in the meantime, and above 20000, clear of the fixed ports of the
// README's recipes. It is claimed for the drawing process until that process ends: no other
// process drawing here (ctest runs many at once), nor this one again, is handed the same port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>

namespace tervane::testing {

namespace detail {

// Binds to 127.0.0.1:`port` (0: any); the bound port, or 0 when it was taken.
inline std::uint16_t bindLoopback(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    std::uint16_t bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        bound = ntohs(address.sin_port);
    }
    ::close(fd);
    return bound;
}

// Claims `port` for this process until it ends: an abstract Unix socket named after the port is
// bound and its descriptor never closed. The kernel releases the name with the process; no file
// is made. False when another process (or this one) holds the claim.
inline bool claimForThisProcess(std::uint16_t port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot claim a port: socket(): ") + std::strerror(errno));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "vyl-test-port-" + std::to_string(port);
    // The leading NUL byte puts the name in the abstract namespace.
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

// A port free for every type in `types` (SOCK_STREAM, SOCK_DGRAM), drawn and claimed as above.
inline std::uint16_t drawClaimedPort(std::initializer_list<int> types) {
    int ephemeralLow = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> ephemeralLow;
    const int highest = std::min(ephemeralLow, 65536) - 1;
    const int lowest = std::max(20000, highest - 20000);
    if (highest - lowest < 1000) {
        throw std::runtime_error("the ephemeral ports start at " + std::to_string(ephemeralLow) +
                                 ": too few ports between 20000 and them to draw from");
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(lowest, highest);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        const bool free = std::all_of(types.begin(), types.end(),
                                      [port](int type) { return bindLoopback(type, port) == port; });
        if (free && claimForThisProcess(port)) {
            return port;
        }
    }
    throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace detail

// SOCK_STREAM (TCP) or SOCK_DGRAM (UDP): for a server that cannot retry on another port (the QoS
// peer opens the port a client names, a second or so later) as much as for one that can.
inline std::uint16_t freeLoopbackPortBelowEphemeralRange(int type = SOCK_STREAM) {
    return detail::drawClaimedPort({type});
}

// A port free for TCP and UDP alike (a DNS server takes both).
inline std::uint16_t freeLoopbackPortForTcpAndUdp() { return detail::drawClaimedPort({SOCK_STREAM, SOCK_DGRAM}); }

}  // namespace tervane::testing
