#pragma once

// The Asio state of a TcpConnection, shared with QosControlConnection, which
// runs its asynchronous work on the same I/O context and sockets.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <memory>

#include "TcpConnection.h"

namespace tervane::measurement_library {

struct TcpConnection::Io {
    using tcp = boost::asio::ip::tcp;

    // Destroyed in reverse order: the TLS stream, the socket, the TLS
    // context, what was read beyond the last line, the I/O context.
    boost::asio::io_context ios;
    // Room for the longest line and its "\n": a longer line fails the read
    // with boost::asio::error::not_found.
    boost::asio::streambuf readBuffer{TcpConnection::maxLineLength + 1};
    std::unique_ptr<boost::asio::ssl::context> sslContext;
    std::unique_ptr<tcp::socket> socket;
    std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> sslSocket;

    // Shuts the socket down both ways and closes it, without a TLS close
    // alert; errors are ignored. Pending operations complete as aborted.
    void closeSocket() noexcept {
        boost::system::error_code ignored;
        tcp::socket* lowest = sslSocket ? &sslSocket->next_layer() : socket.get();
        if (lowest != nullptr && lowest->is_open()) {
            lowest->shutdown(tcp::socket::shutdown_both, ignored);
            lowest->close(ignored);
        }
    }
};

}  // namespace tervane::measurement_library
