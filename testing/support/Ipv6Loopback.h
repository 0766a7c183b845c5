#pragma once

// Test support: whether this machine can bind and reach ::1. A container started without IPv6,
// or a loopback with disable_ipv6 set, cannot; a test that needs ::1 skips there with the reason,
// and keeps what needs only IPv4 in a test of its own that still runs:
//
//     if (const auto& reason = tervane::testing::ipv6LoopbackUnavailable()) GTEST_SKIP() << *reason;

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace tervane::testing {

namespace detail {

// A TCP listener on [::1]:0 and a connection to it from this process; nothing when both worked,
// otherwise the step that failed and the system's words for it.
inline std::optional<std::string> probeIpv6Loopback() {
    const auto failed = [](const char* step) {
        return std::optional<std::string>(std::string("no IPv6 on this machine's loopback: cannot ") + step +
                                          " [::1]: " + std::strerror(errno));
    };
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };
    const Fd listener{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (listener.fd < 0) return failed("open a socket for");
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed("bind");
    if (::listen(listener.fd, 1) != 0) return failed("listen on");
    if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return failed("read");
    const Fd client{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (client.fd < 0) return failed("open a socket to");
    // Loopback connects at once or not at all: the listener's backlog takes it without accept().
    if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed("reach");
    return std::nullopt;
}

}  // namespace detail

// Nothing where ::1 can be bound and reached; otherwise why not, for the skip line. Probed once
// per process.
inline const std::optional<std::string>& ipv6LoopbackUnavailable() {
    static const std::optional<std::string> reason = detail::probeIpv6Loopback();
    return reason;
}

}  // namespace tervane::testing
