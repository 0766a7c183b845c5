#pragma once

// One HTTP(S) request and its answer, the way both HTTP clients of the library
// (the request service and the controller client) make them.

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace Poco {
class Exception;
}

namespace Poco::Net {
class HTTPClientSession;
class StreamSocket;
}  // namespace Poco::Net

namespace tervane::measurement_library {

// What bounds one exchange.
struct HttpExchangeLimits {
    // Connecting, the TLS handshake and every single send and receive each
    // end within this, and so does the whole exchange from its construction:
    // once the connection is up, a server that trickles its answer is cut
    // off at this deadline (Poco::TimeoutException). In milliseconds.
    unsigned long timeoutMs = 0;
    // Largest answer body taken in; empty: no cap.
    std::optional<std::size_t> maxBodyBytes;
};

// A new connection for every exchange: plain for "http", TLS over the given
// client context for "https" (chain and host name verified by that context),
// no proxy whatever Poco's process-wide settings say, no keep-alive. The
// caller builds the request (target form, headers, content headers) and logs
// as it sees fit; the exchange moves the bytes.
//
// Steps in this order, each on the calling thread: construction (which only
// checks the address's scheme), send, then receive. Failures are thrown as
// Poco exceptions (a time-out as Poco::TimeoutException), except a network
// error that Poco's session recorded while sending without throwing, which
// send hands back. One exchange is used by one thread; any number of
// exchanges may run at once.
//
// An HTTPS exchange has a TLS context of its own (TlsContextHelper, with the
// trust store read anew): OpenSSL 3.0 fills caches of the trusted
// certificates on their first use in a verification without a lock, so two
// handshakes at once over one shared context race on them.
class HttpExchange {
public:
    // Throws Poco::UnknownURISchemeException for a scheme other than
    // "http" and "https".
    HttpExchange(const Poco::URI& uri, HttpExchangeLimits limits);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    const Poco::URI& uri() const { return uri_; }

    // Sends the request and, when it is not empty, the body after the
    // headers. Returns the network error recorded while sending, or null; the
    // error lives as long as the exchange.
    const Poco::Exception* send(Poco::Net::HTTPRequest& request, const std::string& body = "");

    // The local address the connection went out from (IPv4 dotted, IPv6 in
    // its text form); empty before sending, for another address family, or
    // when it cannot be read.
    std::optional<std::string> localAddress() const;
    static std::optional<std::string> localAddressOf(const Poco::Net::StreamSocket& socket);

    // Receives the answer's status line and headers into `response`. The body
    // is read by readBody.
    void receive(Poco::Net::HTTPResponse& response);

    // The whole body of the answer received last. Fails rather than hand out
    // a body that is cut off (a time-out or a reset while reading, fewer bytes
    // than announced) or larger than the cap (checked against an announced
    // length before anything is read).
    std::string readBody();

private:
    class Deadline;
    // Throws Poco::TimeoutException once the deadline has cut the connection.
    void checkDeadline() const;

    Poco::URI uri_;
    HttpExchangeLimits limits_;
    std::unique_ptr<Deadline> deadline_;
    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
    std::istream* body_ = nullptr;
    const Poco::Net::HTTPResponse* response_ = nullptr;
};

}  // namespace tervane::measurement_library
