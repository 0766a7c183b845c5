#pragma once

// Test support: a loopback port that was free a moment ago, for a server the
// test tells which port to listen on (the QoS test ports, dnsmasq, nginx).
// Another process may take an ephemeral one in between; callers that start a
// program on it retry with a new port when the program cannot bind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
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

}  // namespace detail

// SOCK_STREAM (TCP) or SOCK_DGRAM (UDP).
inline std::uint16_t freeLoopbackPort(int type = SOCK_STREAM) {
    const std::uint16_t port = detail::bindLoopback(type, 0);
    if (port == 0) {
        throw std::runtime_error("no free loopback port");
    }
    return port;
}

// A port free for TCP and UDP alike (a DNS server takes both).
inline std::uint16_t freeLoopbackPortForTcpAndUdp() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = detail::bindLoopback(SOCK_DGRAM, 0);
        if (port != 0 && detail::bindLoopback(SOCK_STREAM, port) == port) {
            return port;
        }
    }
    throw std::runtime_error("no loopback port free for both TCP and UDP");
}

namespace detail {

// Claims `port` for this test process until it ends: an abstract Unix socket named after the port
// is bound and kept open, so another test process that asks for a port below the ephemeral range
// at the same moment (ctest runs many) cannot be handed the same one, nor can this process twice.
// The kernel releases the name when the process ends; no file is made.
inline bool claimForThisProcess(std::uint16_t port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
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
    // The descriptor stays open: it is the claim. A binary run as a whole (all its tests in one
    // process) gives up its oldest claims, those of tests that ended long ago.
    static std::mutex mutex;
    static std::deque<int> claims;
    std::lock_guard lock(mutex);
    claims.push_back(fd);
    if (claims.size() > 64) {
        ::close(claims.front());
        claims.pop_front();
    }
    return true;
}

}  // namespace detail

// A free port below the system's range of ephemeral ports, for a server
// that cannot retry on another port (the QoS peer opens the port a client
// names, a second or so later). The ports the system hands out to client
// sockets of other tests and programs in the meantime all lie inside that
// range, so they cannot take this one; other test processes picking from the
// same range cannot either (the port is claimed for this process). Ports
// below 20000 stay clear: the README's recipes listen on fixed ones there.
inline std::uint16_t freeLoopbackPortBelowEphemeralRange(int type = SOCK_STREAM) {
    int ephemeralLow = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> ephemeralLow;
    const int highest = std::min(ephemeralLow, 65536) - 1;
    const int lowest = std::max(20000, highest - 20000);
    if (highest <= lowest) {
        return freeLoopbackPort(type);
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(lowest, highest);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (detail::bindLoopback(type, port) == port && detail::claimForThisProcess(port)) {
            return port;
        }
    }
    throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace tervane::testing
