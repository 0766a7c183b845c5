#pragma once

// A peer that cannot take its port says which one, in the same words in every
// peer program: "cannot listen on TCP 127.0.0.1:18701: Address already in use".

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tervane::testing {

struct ListenFailure : std::runtime_error {
    // `protocol`: "TCP" or "UDP"; `address`: an IPv4 or IPv6 address as text.
    ListenFailure(const std::string& protocol, const std::string& address, std::uint16_t port, const std::string& reason)
        : std::runtime_error("cannot listen on " + protocol + " " +
                             (address.find(':') == std::string::npos ? address : "[" + address + "]") + ":" +
                             std::to_string(port) + ": " + reason) {}
};

// Puts an Asio TCP acceptor to listen on `endpoint`, or throws ListenFailure.
// SO_REUSEADDR lets a restarted peer take its port while the last run's
// connections linger; it never lets two peers listen on one port (no
// SO_REUSEPORT).
template <typename Acceptor, typename Endpoint>
void listenTcp(Acceptor& acceptor, const Endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(typename Acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(Acceptor::max_listen_connections, ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        throw ListenFailure("TCP", endpoint.address().to_string(), endpoint.port(), ec.message());
    }
}

}  // namespace tervane::testing
