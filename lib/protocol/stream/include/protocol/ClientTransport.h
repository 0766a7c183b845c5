#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "protocol/StreamWrapper.h"

namespace protocol {

// The TLS settings of the client's connections, shared by all connections of a run. Built
// with the TLS implementation's defaults: the platform trust store (which honours
// SSL_CERT_FILE and SSL_CERT_DIR), chain and host-name verification.
class TlsClientContext {
public:
    // With skip_certificate_validation, a certificate that fails verification (chain or name)
    // is accepted. Error: the TLS implementation's text.
    static shared::Expected<std::shared_ptr<TlsClientContext>> create(bool skip_certificate_validation);
    ~TlsClientContext();

    bool skips_certificate_validation() const { return skip_; }
    // The underlying boost::asio::ssl::context, for code that includes the TLS headers.
    void* native_context() const;

private:
    struct Impl;
    TlsClientContext(std::unique_ptr<Impl> impl, bool skip);
    std::unique_ptr<Impl> impl_;
    bool skip_;
};

// How one measurement connection is opened.
struct ClientStreamOptions {
    // The configured host text: the name the TLS handshake checks the certificate against
    // (an address literal is checked against the certificate's IP addresses; only a name is
    // sent as SNI).
    std::string host;
    bool use_tls = false;
    // Needed with use_tls.
    std::shared_ptr<TlsClientContext> tls_context;
    // "ws://ADDRESS:PORT" for WebSocket (also over TLS); empty for plain streams.
    std::optional<std::string> ws_url;
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(5);
    // The WebSocket opening handshake is bounded as well, so that a server that accepts the
    // connection and then says nothing cannot hold the set-up forever.
    std::chrono::nanoseconds ws_handshake_timeout = std::chrono::seconds(5);
};

// Connects to `server` on `strand`, puts TLS and WebSocket on the stream as configured and
// wraps it. Errors, by step: "timeout while connecting to " + address; the system's connect
// error; "failed to convert into std socket"; "timeout while connecting to server: deadline
// has elapsed" (TLS handshake); "failed to establish TLS session: " + TLS error;
// "failed to establish WebSocket connection: " + error (over TLS) or
// "failed to establish WebSocket connection" (over TCP); the wrapper's error.
// Liveness: at most the sum of the three time limits.
Task<shared::Expected<StreamWrapper>> open_client_stream(runtime::Strand strand, boost::asio::ip::tcp::endpoint server,
                                                         ClientStreamOptions options);

// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace protocol
