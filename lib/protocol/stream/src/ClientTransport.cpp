#include "protocol/ClientTransport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "IoDeadline.h"
#include "protocol/StreamFactory.h"

namespace protocol {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

constexpr const char* tls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The client reads a downlink chunk (64 KiB) at a time; a socket read of no more keeps the
// ciphertext in the processor's cache until the TLS library takes it.
constexpr std::size_t clientTlsInputCapacity = 64 * 1024;

struct TlsClientContext::Impl {
    ssl::context context{ssl::context::tls_client};
};

TlsClientContext::TlsClientContext(std::unique_ptr<Impl> impl, bool skip) : impl_(std::move(impl)), skip_(skip) {}
TlsClientContext::~TlsClientContext() = default;
void* TlsClientContext::native_context() const { return &impl_->context; }

shared::Expected<std::shared_ptr<TlsClientContext>> TlsClientContext::create(bool skip_certificate_validation) {
    try {
        auto impl = std::make_unique<Impl>();
        boost::system::error_code ec;
        impl->context.set_default_verify_paths(ec);
        if (ec) {
            return shared::fail(ec.message());
        }
        impl->context.set_verify_mode(skip_certificate_validation ? ssl::verify_none : ssl::verify_peer, ec);
        if (ec) {
            return shared::fail(ec.message());
        }
        // The library's own TLS 1.3 suites, AES-128-GCM first: a server that follows the
        // client's order then costs both ends less per byte than with AES-256-GCM.
        if (SSL_CTX_set_ciphersuites(impl->context.native_handle(), tls13Suites) != 1) {
            return shared::fail("cannot set the TLS 1.3 cipher suites");
        }
        return std::shared_ptr<TlsClientContext>(new TlsClientContext(std::move(impl), skip_certificate_validation));
    } catch (const boost::system::system_error& error) {
        return shared::fail(error.code().message());
    }
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

namespace {

// The host of a URL "ws://HOST:PORT/PATH" (HOST:PORT as the Host header wants it) and its path.
std::pair<std::string, std::string> split_ws_url(const std::string& url) {
    std::string rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
    }
    const auto slash = rest.find('/');
    if (slash == std::string::npos) {
        return {rest, "/"};
    }
    return {rest.substr(0, slash), rest.substr(slash)};
}

// Host-name checks of the handshake: the IP form for an address literal, the name (and SNI)
// otherwise.
shared::Expected<void> set_peer_identity(SSL* ssl, std::string host, bool verify) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    const bool literal = !ec;
    if (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        return shared::fail("cannot set the TLS server name " + host);
    }
    if (!verify) {
        return {};
    }
    if (literal) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
            return shared::fail("cannot check the certificate against " + host);
        }
    } else if (SSL_set1_host(ssl, host.c_str()) != 1) {
        return shared::fail("cannot check the certificate against " + host);
    }
    return {};
}

template <class Ws>
Task<shared::Expected<void>> ws_handshake(Ws& ws, const std::string& url, std::chrono::nanoseconds limit) {
    const auto [host, path] = split_ws_url(url);
    auto outcome = co_await runtime::timeout(limit, [](Ws& ws, std::string host, std::string path) -> Task<boost::system::error_code> {
        auto [ec] = co_await ws.async_handshake(host, path, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }(ws, host, path));
    if (!outcome) {
        co_return shared::fail(runtime::deadlineElapsed);
    }
    if (*outcome) {
        co_return shared::fail(outcome->message());
    }
    co_return shared::Expected<void>{};
}

// Why a TLS handshake failed, as a user can act on it: the certificate check's own reason
// ("certificate has expired", "hostname mismatch", "unable to get local issuer certificate")
// in place of OpenSSL's "certificate verify failed", and a server that answered with
// something other than TLS named as such.
std::string tls_failure(SSL* ssl, const boost::system::error_code& ec) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        return "certificate verify failed: " + std::string(X509_verify_cert_error_string(verified));
    }
    if (ec.category() == asio::error::get_ssl_category() && ERR_GET_REASON(ec.value()) == SSL_R_WRONG_VERSION_NUMBER) {
        return ec.message() + " (the server does not speak TLS)";
    }
    return ec.message();
}

}  // namespace

Task<shared::Expected<StreamWrapper>> open_client_stream(runtime::Strand strand, tcp::endpoint server,
                                                         ClientStreamOptions options) {
    tcp::socket socket(strand);
    auto connected = co_await runtime::timeout(
        options.connect_timeout, [](tcp::socket& socket, tcp::endpoint server) -> Task<boost::system::error_code> {
            auto [ec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }(socket, server));
    if (!connected) {
        co_return shared::fail("timeout while connecting to " + endpoint_text(server));
    }
    if (*connected) {
        co_return shared::fail(endpoint_text(server) + ": " + connected->message());
    }
    auto std_stream = get_std_stream(socket);
    if (!std_stream) {
        co_return shared::fail("failed to convert into std socket");
    }

    if (options.use_tls) {
        if (!options.tls_context) {
            co_return shared::fail("no TLS context for a TLS connection");
        }
        auto& context = *static_cast<ssl::context*>(options.tls_context->native_context());
        std::optional<TlsStream> made;
        try {
            made.emplace(std::move(socket), context.native_handle(), clientTlsInputCapacity);
        } catch (const boost::system::system_error& error) {
            co_return shared::fail("failed to establish TLS session: " + error.code().message());
        }
        TlsStream& tls = *made;
        if (auto identity = set_peer_identity(tls.native_handle(), options.host,
                                              !options.tls_context->skips_certificate_validation());
            !identity) {
            co_return shared::fail(identity.error());
        }
        auto handshake = co_await runtime::timeout(
            options.tls_handshake_timeout, [](TlsStream& tls) -> Task<boost::system::error_code> {
                auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
                co_return ec;
            }(tls));
        if (!handshake) {
            // A server without TLS reads the client's hello as the start of a message and waits.
            co_return shared::fail(std::string("timeout while connecting to server: ") + runtime::deadlineElapsed +
                                   " (no TLS answer from " + endpoint_text(server) + "; the server may not speak TLS)");
        }
        if (*handshake) {
            co_return shared::fail("failed to establish TLS session: " + tls_failure(tls.native_handle(), *handshake));
        }
        if (options.ws_url) {
            WssStream ws(std::move(tls));
            ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
            if (auto done = co_await ws_handshake(ws, *options.ws_url, options.ws_handshake_timeout); !done) {
                co_return shared::fail("failed to establish WebSocket connection: " + done.error());
            }
            co_return new_from_ws_stream(std::move(ws), std::move(*std_stream));
        }
        co_return new_from_stream(std::move(tls), std::move(*std_stream));
    }
    if (options.ws_url) {
        WsStream ws(std::move(socket));
        if (auto done = co_await ws_handshake(ws, *options.ws_url, options.ws_handshake_timeout); !done) {
            co_return shared::fail("failed to establish WebSocket connection: " + done.error());
        }
        co_return new_from_ws_stream(std::move(ws), std::move(*std_stream));
    }
    co_return new_from_stream(std::move(socket), std::move(*std_stream));
}

}  // namespace protocol
