#pragma once

// The measurement core's client of the controller and the collector: the
// agent registration, the request for the LMAP control document and the LMAP
// report, each one JSON request over HTTP or HTTPS answered by one typed object.
//
// Each request is one HttpExchange (helper/HttpExchange.h), the same as the
// request service's: a new connection (no proxy, no keep-alive), sent once
// (never retried), bounded by one time-out in milliseconds that applies to
// connecting, to the TLS handshake, to every single send and receive and, as
// a deadline, to the whole exchange;
// bodies are logged at debug level, masked by LogMasking::maskSecrets. A
// request fails (null result, logged, reported through SentryHelper) when the
// exchange breaks, when the answer's status is outside 200-299, and when the
// answer cannot be read as the expected type; no half-read or default object
// is ever handed out as an answer. A failure listener, when one is set, is
// told of each failed request in one line: the request, its cause as the
// exchange saw it and the time it took.
//
// Process-wide; the executor configures it for each run on the measurement
// thread. `configure` must not run while a request is in flight; each HTTPS
// request has a TLS context of its own (helper/HttpExchange.h).
//
// The typed forms (doRequest) are defined in service/HttpConnectionServiceJson.h,
// which .cpp files include where they call them.

#include <Poco/Logger.h>
#include <Poco/Net/HTTPBasicCredentials.h>

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tervane::measurement_library {

enum class ServerResources {
    MEASUREMENT_AGENTS = 1,  // POST base address + "measurement-agents": the registration
    MEASUREMENTS = 2,        // POST base address + "measurements": the control document
    COLLECTOR = 3,           // POST to the collector's address as configured: the report
};

class HttpConnectionService {
public:
    // Largest answer body taken in; a bigger one fails the request rather
    // than the process's memory. Far above any control document or answer.
    static constexpr std::size_t maxResponseBodyBytes = std::size_t{32} << 20;

    // Created on first use; lives until process exit.
    static HttpConnectionService& get();

    // Makes the client TLS context (the platform's trust store, chain and host
    // name verified, failures rejected) and installs it as the process-wide
    // client default of Poco's TLS layer. Addresses start empty.
    HttpConnectionService();
    ~HttpConnectionService();
    HttpConnectionService(const HttpConnectionService&) = delete;
    HttpConnectionService& operator=(const HttpConnectionService&) = delete;

    // Replaces the whole configuration. The base address is the controller's
    // address unchanged when it holds "/api/v", else followed by "/api/v1/",
    // and then ends in "/"; the collector's address is used as given. Null
    // credentials send no "Authorization" header.
    void configure(std::string controllerUrl, std::string collectorUrl,
                   std::unique_ptr<Poco::Net::HTTPBasicCredentials> credentials);

    // The resource's address and method, then doRequest by address.
    template <class Resp, class Req>
    std::unique_ptr<Resp> doRequest(ServerResources resource, Req* body, unsigned long timeoutMs) const;

    // The body (may be null, not owned) printed as JSON, with an LMAP
    // document's keys in their wire form; the answer read into Resp, an LMAP
    // document's keys turned back first. Null when the request failed.
    template <class Resp, class Req>
    std::unique_ptr<Resp> doRequest(const std::string& uri, const std::string& method, Req* body,
                                    unsigned long timeoutMs) const;

    // Empty address and "GET" for a value outside ServerResources.
    std::string getUriForServerResource(ServerResources resource) const;
    std::string getHttpMethodForServerResource(ServerResources resource) const;

    const std::string& getBaseUrl() const { return baseUrl_; }
    const std::string& getCollectorUrl() const { return collectorUrl_; }
    // The executor takes the collector's address from the control document.
    void setCollectorUrl(std::string collectorUrl) { collectorUrl_ = std::move(collectorUrl); }
    bool hasCredentials() const { return credentials_ != nullptr; }

    Poco::Logger& getLogger() const;

    // Told of every failed request, on the thread that made it, with a line
    // such as "POST http://127.0.0.1:9/api/v1/measurements: Connection
    // refused: 127.0.0.1:9 (after 0.0 s)" (secrets of the address masked).
    // Set it before any request is made; empty: nobody is told.
    using FailureListener = std::function<void(const std::string& failure)>;
    void setFailureListener(FailureListener listener) { failureListener_ = std::move(listener); }

    // The cause of a failure as a user can read it: a Poco exception's
    // display text, a system error's message without its source location.
    static std::string causeOf(const std::exception& error);

private:
    using Clock = std::chrono::steady_clock;
    // Sends the request and returns the answer's body when its status is in
    // 200-299; empty after any failure, which is logged and reported here.
    std::optional<std::string> exchange(const std::string& uri, const std::string& method,
                                        const std::optional<std::string>& body, unsigned long timeoutMs) const;
    // A line of a failed exchange, at error level; marked as told to the user
    // (toldToUserParameter) when a failure listener tells of the exchange.
    void logFailure(const std::string& text) const;
    void logBodyFailure(const std::exception& error) const;
    void logParsedAnswer(const boost::json::value& answer) const;
    void reportFailure(const std::exception& error) const;
    void tellFailure(const std::string& method, const std::string& uri, const std::string& cause,
                     Clock::time_point started) const;

    std::string baseUrl_;
    std::string collectorUrl_;
    std::unique_ptr<Poco::Net::HTTPBasicCredentials> credentials_;
    FailureListener failureListener_;
};

}  // namespace tervane::measurement_library
