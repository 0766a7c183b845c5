#pragma once

// The process-wide HTTP(S) client for every request outside the controller
// client: the SDK facade's REST calls, the IP echo, the program task's
// download and the HTTP proxy test.
//
// Each request is one HttpExchange (helper/HttpExchange.h), the same as the
// controller client's: a new connection (no proxy, no keep-alive), sent once
// (never retried), bounded by one time-out in milliseconds that applies to
// connecting, to the TLS handshake, and to every single send and receive, and
// as a deadline to the whole exchange: a server that trickles its answer is
// cut off at it. Calls may come from any number of threads at once; they
// share nothing (each HTTPS exchange has a TLS context of its own). Bodies are logged at
// debug level, masked by LogMasking::maskSecrets.
//
// The typed forms (performRequest) are defined in service/RequestServiceJson.h,
// which .cpp files include where they call them.

#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dto/NoRequestBody.h"

namespace Poco::Net {
class StreamSocket;
}

namespace tervane::measurement_library {

// The whole answer of performLowLevelGetRequest.
struct LowLevelResponse {
    std::string body;
    Poco::Net::HTTPResponse response;  // status, reason phrase, headers
};

class RequestService {
public:
    // Placeholders of the addresses the SDK facade builds, e.g.
    // "/measurement-agents/{agentUuid}/measurements/{measurementUuid}".
    static constexpr const char* agentUuidPathParameter = "{agentUuid}";
    static constexpr const char* measurementUuidPathParameter = "{measurementUuid}";

    // Largest answer body performStringRequest (and so performRequest) takes
    // in; a bigger one fails the exchange rather than the process's memory.
    // Far above anything the controller sends (lists, map markers, news).
    static constexpr std::size_t maxResponseBodyBytes = std::size_t{32} << 20;

    // Created on first use; lives until process exit.
    static RequestService& get();

    RequestService();
    ~RequestService();
    RequestService(const RequestService&) = delete;
    RequestService& operator=(const RequestService&) = delete;

    // The local address from which the calling thread's last request went
    // out, taken once it was sent without a network error; unchanged by a
    // request that fails before that point. Each thread sees its own.
    static thread_local std::string localIp;

    // (status code, body) of the answer, any status; empty when the exchange
    // failed (bad address, no connection, TLS refused, time-out, broken or
    // cut-off answer, answer body above maxResponseBodyBytes). Failures are
    // logged, never thrown. Query parameters go after any query the address
    // has, in key order, percent-encoded.
    std::optional<std::tuple<int, std::string>> performStringRequest(
        const std::string& url, const std::string& method, const std::string& body,
        const std::optional<std::map<std::string, std::string>>& queryParameters, unsigned long timeoutMs);

    // The body printed as JSON (nothing for NoRequestBody), then
    // performStringRequest. Empty also when the body cannot be printed.
    template <class Req>
    std::optional<std::tuple<int, std::string>> performRequest(
        const std::string& url, const std::string& method, const Req& body,
        const std::optional<std::map<std::string, std::string>>& queryParameters, unsigned long timeoutMs);

    // As above, with the answer's body read into Resp; empty also when the
    // body is not JSON or does not fit Resp.
    template <class Req, class Resp>
    std::optional<std::tuple<int, Resp>> performRequest(
        const std::string& url, const std::string& method, const Req& body,
        const std::optional<std::map<std::string, std::string>>& queryParameters, unsigned long timeoutMs);

    // The address with the first "{agentUuid}" and then the first
    // "{measurementUuid}" replaced, each only when its identifier is given.
    std::string placePathParametersInUrl(const std::string& url, const std::optional<std::string>& agentUuid,
                                         const std::optional<std::string>& measurementUuid) const;

    // A request without a body, with the headers in list order (a name given
    // twice is sent twice). Throws what goes wrong, after logging it, as it
    // came: a Poco::Exception (a time-out stays a Poco::TimeoutException) or
    // any other std::exception with its own text.
    std::unique_ptr<LowLevelResponse> performLowLevelGetRequest(
        const std::string& url, const std::string& method,
        const std::vector<std::pair<std::string, std::string>>& headers, unsigned long timeoutMs);

    // The socket's local address as text; empty for a socket that is not
    // IPv4 or IPv6 or whose address cannot be read.
    static std::optional<std::string> localIpFromSocket(const Poco::Net::StreamSocket& socket);

    Poco::Logger& getLogger() const;
};

}  // namespace tervane::measurement_library
