#include "TcpConnection.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdexcept>

#include "TcpConnectionIo.h"

namespace tervane::measurement_library {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Longest block readMultiLine gathers, line ends included.
constexpr std::size_t maxBlockLength = 65536;

// Runs `ios` on this thread until `done` is set or `limit` has passed. When the
// time is up, `abort` cancels the pending step and the context runs on until
// the step's handler has run (it then reports the cancellation). Returns
// whether the step completed in time.
template <class Abort>
bool runStep(asio::io_context& ios, const bool& done, std::chrono::steady_clock::duration limit, Abort abort) {
    ios.restart();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && ios.run_one_until(end) > 0) {
    }
    if (done) {
        return true;
    }
    abort();
    ios.restart();
    while (!done && ios.run_one() > 0) {
    }
    return false;
}

bool isAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

TcpConnection::TcpConnection(std::string host, int port, bool tls, std::string name)
    : io(std::make_unique<Io>()), tls(tls), port(port), host(std::move(host)), name(std::move(name)) {}

TcpConnection::~TcpConnection() { close(); }

Poco::Logger& TcpConnection::getLogger() const {
    static Poco::Logger& logger = Poco::Logger::get("TcpConnection");
    return logger;
}

std::string TcpConnection::debugStr() const { return name + "_" + host + ":" + std::to_string(port); }

bool TcpConnection::hasSocket() const { return io->socket != nullptr || io->sslSocket != nullptr; }

bool TcpConnection::close() { return true; }

std::string TcpConnection::addressFor(const std::string& serverHost) const {
    return reached && serverHost == host ? *reached : serverHost;
}

void TcpConnection::setOperationTimeout(std::chrono::milliseconds timeout) { operationTimeout = timeout; }

void TcpConnection::setDeadline(std::optional<std::chrono::steady_clock::time_point> newDeadline) {
    deadline = newDeadline;
}

void TcpConnection::limitTo(std::chrono::nanoseconds budget) {
    // Far beyond any test; keeps the deadline from overflowing the clock.
    constexpr std::chrono::nanoseconds longest = std::chrono::hours(24 * 365);
    budget = std::clamp(budget, std::chrono::nanoseconds::zero(), longest);
    operationTimeout = std::chrono::ceil<std::chrono::milliseconds>(budget);
    deadline = std::chrono::steady_clock::now() + budget;
}

std::chrono::steady_clock::duration TcpConnection::stepLimit() const {
    std::chrono::steady_clock::duration limit = operationTimeout;
    if (deadline) {
        limit = std::min(limit, *deadline - std::chrono::steady_clock::now());
    }
    return std::max(limit, std::chrono::steady_clock::duration::zero());
}

bool TcpConnection::connect() {
    auto& logger = TcpConnection::getLogger();
    const std::string tag = debugStr();
    poco_information_f4(logger, "|%s| connect with host: '%s', port: '%s', tls: %s", tag, host, std::to_string(port),
                        std::string(tls ? "true" : "false"));

    tcp::resolver resolver(io->ios);
    poco_information_f1(logger, "|%s| before resolve", tag);
    error_code ec;
    tcp::resolver::results_type endpoints;
    bool done = false;
    resolver.async_resolve(host, std::to_string(port), tcp::resolver::flags(),
                           [&](const error_code& e, tcp::resolver::results_type results) {
                               ec = e;
                               endpoints = std::move(results);
                               done = true;
                           });
    if (!runStep(io->ios, done, stepLimit(), [&] { resolver.cancel(); })) {
        ec = asio::error::timed_out;
    }
    if (ec) {
        throw boost::system::system_error(ec, "resolve");
    }
    poco_information_f1(logger, "|%s| after resolve", tag);
    for (const auto& entry : endpoints) {
        const auto endpoint = entry.endpoint();
        poco_debug_f3(logger, "|%s| resolved host: '%s', endpoint: '%s'", tag, entry.host_name(),
                      endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));
    }
    // Bytes of an earlier connection belong to no line of this one.
    io->readBuffer.consume(io->readBuffer.size());
    reached.reset();

    // The address a connection reached, known to callers only once the connection is usable.
    const auto connectTo = [&](tcp::socket& socket) -> std::string {
        bool connected = false;
        error_code failure;
        tcp::endpoint peer;
        asio::async_connect(socket, endpoints, [&](const error_code& e, const tcp::endpoint& endpoint) {
            failure = e;
            peer = endpoint;
            connected = true;
        });
        if (!runStep(io->ios, connected, stepLimit(), [&] { io->closeSocket(); })) {
            failure = asio::error::timed_out;
        }
        if (failure) {
            throw boost::system::system_error(failure, "connect");
        }
        std::string address = peer.address().to_string();
        poco_debug_f2(logger, "|%s| connected to %s", tag, address);
        return address;
    };

    if (tls) {
        poco_information_f1(logger, "|%s| use tls", tag);
        io->sslSocket.reset();
        auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
        context->set_default_verify_paths();
        context->set_verify_mode(asio::ssl::verify_peer);
        context->set_verify_callback(asio::ssl::host_name_verification(host));
        io->sslContext = std::move(context);
        io->sslSocket = std::make_unique<asio::ssl::stream<tcp::socket>>(io->ios, *io->sslContext);
        // Servers that hold several names pick their certificate by it; an
        // address is never sent as a name.
        if (!isAddress(host) && SSL_set_tlsext_host_name(io->sslSocket->native_handle(), host.c_str()) != 1) {
            throw boost::system::system_error(error_code(static_cast<int>(::ERR_get_error()),
                                                         asio::error::get_ssl_category()),
                                              "handshake");
        }
        std::string address = connectTo(io->sslSocket->next_layer());
        bool shaken = false;
        error_code failure;
        io->sslSocket->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
            failure = e;
            shaken = true;
        });
        if (!runStep(io->ios, shaken, stepLimit(), [&] { io->closeSocket(); })) {
            failure = asio::error::timed_out;
        }
        if (failure) {
            throw boost::system::system_error(failure, "handshake");
        }
        reached = std::move(address);
    } else {
        poco_information_f1(logger, "|%s| NO TLS", tag);
        io->socket = std::make_unique<tcp::socket>(io->ios);
        poco_information_f1(logger, "|%s| after no-tls socket make_unique", tag);
        reached = connectTo(*io->socket);
        poco_information_f1(logger, "|%s| after no-tls socket connect", tag);
    }
    poco_information_f1(logger, "|%s| connect ret true", tag);
    return true;
}

void TcpConnection::write(const std::string& bytes) {
    if (!hasSocket()) {
        return;
    }
    try {
        error_code ec;
        bool done = false;
        const auto handler = [&](const error_code& e, std::size_t) {
            ec = e;
            done = true;
        };
        if (io->sslSocket) {
            asio::async_write(*io->sslSocket, asio::buffer(bytes), handler);
        } else {
            asio::async_write(*io->socket, asio::buffer(bytes), handler);
        }
        if (!runStep(io->ios, done, stepLimit(), [&] { io->closeSocket(); })) {
            ec = asio::error::timed_out;
        }
        if (ec) {
            throw boost::system::system_error(ec, "write");
        }
    } catch (const std::exception& e) {
        poco_error_f2(TcpConnection::getLogger(), "|%s| Could not write message, error: %s", debugStr(),
                      std::string(e.what()));
    }
}

void TcpConnection::sendMessage(std::string message) { write(message + "\n"); }

void TcpConnection::sendMessageWithoutEndl(std::string message) { write(message); }

std::optional<std::string> TcpConnection::tryReadLine() {
    if (!hasSocket()) {
        return std::nullopt;
    }
    try {
        error_code ec;
        std::size_t length = 0;
        bool done = false;
        const auto handler = [&](const error_code& e, std::size_t n) {
            ec = e;
            length = n;
            done = true;
        };
        if (io->sslSocket) {
            asio::async_read_until(*io->sslSocket, io->readBuffer, '\n', handler);
        } else {
            asio::async_read_until(*io->socket, io->readBuffer, '\n', handler);
        }
        if (!runStep(io->ios, done, stepLimit(), [&] { io->closeSocket(); })) {
            ec = asio::error::timed_out;
        }
        if (ec == asio::error::not_found) {
            // The rest of an over-long line would be taken for lines of its own.
            io->readBuffer.consume(io->readBuffer.size());
            io->closeSocket();
            throw std::runtime_error("read: no line end within " + std::to_string(maxLineLength) + " bytes");
        }
        if (ec) {
            throw boost::system::system_error(ec, "read");
        }
        const auto data = io->readBuffer.data();
        std::string line(asio::buffers_begin(data), asio::buffers_begin(data) + static_cast<std::ptrdiff_t>(length - 1));
        io->readBuffer.consume(length);
        return line;
    } catch (const std::exception& e) {
        poco_error_f2(TcpConnection::getLogger(), "|%s| Could not read line, error: %s", debugStr(),
                      std::string(e.what()));
        return std::nullopt;
    }
}

std::string TcpConnection::readLine() { return tryReadLine().value_or(std::string()); }

std::string TcpConnection::readMultiLine() {
    std::string block;
    while (true) {
        auto line = tryReadLine();
        if (!line) {
            return {};
        }
        block += *line;
        block += '\n';
        if (line->empty()) {
            return block;
        }
        if (block.size() > maxBlockLength) {
            poco_error_f2(TcpConnection::getLogger(), "|%s| Could not read line, error: %s", debugStr(),
                          "no empty line within " + std::to_string(maxBlockLength) + " bytes");
            return {};
        }
    }
}

}  // namespace tervane::measurement_library
