#include "service/RequestService.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSSessionInstantiator.h>
#include <Poco/Net/HTTPSessionInstantiator.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <array>
#include <istream>
#include <limits>

#include "helper/LogMasking.h"
#include "helper/TlsContextHelper.h"

namespace tervane::measurement_library {

thread_local std::string RequestService::localIp;

namespace {

constexpr std::size_t readBlockBytes = 8192;

Poco::Timespan timeoutOf(unsigned long timeoutMs) {
    // Clamped so that the conversion to microseconds cannot overflow.
    constexpr auto maxMs = static_cast<unsigned long>(std::numeric_limits<Poco::Timespan::TimeDiff>::max() / 1000);
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(std::min(timeoutMs, maxMs)) * 1000);
}

std::string targetOf(const Poco::URI& uri) {
    std::string target = uri.getPathAndQuery();
    return target.empty() ? "/" : target;
}

// The whole body of an answer. Poco's streams swallow a failed read (a
// time-out, a reset) as an early end and stop short of an announced length
// without a word; both would hand a cut-off body to the caller as if it were
// complete, so both fail here.
std::string readWholeBody(std::istream& in, const Poco::Net::HTTPResponse& response,
                          const Poco::Net::HTTPClientSession& session, std::optional<std::size_t> limit) {
    const bool announced = response.hasContentLength();
    const Poco::Int64 length = announced ? response.getContentLength64() : 0;
    if (limit && announced && length > static_cast<Poco::Int64>(*limit)) {
        throw Poco::DataException("answer body of " + std::to_string(length) + " bytes exceeds the limit of " +
                                  std::to_string(*limit) + " bytes");
    }
    std::string body;
    std::array<char, readBlockBytes> block{};
    while (in) {
        in.read(block.data(), block.size());
        body.append(block.data(), static_cast<std::size_t>(in.gcount()));
        if (limit && body.size() > *limit) {
            throw Poco::DataException("answer body exceeds the limit of " + std::to_string(*limit) + " bytes");
        }
    }
    if (in.bad()) {
        if (const Poco::Exception* error = session.networkException()) {
            error->rethrow();
        }
        throw Poco::IOException("answer body could not be read");
    }
    if (announced && static_cast<Poco::Int64>(body.size()) < length) {
        throw Poco::IOException("answer ended after " + std::to_string(body.size()) + " of " + std::to_string(length) +
                                " announced bytes");
    }
    return body;
}

}  // namespace

RequestService& RequestService::get() {
    static RequestService service;
    return service;
}

RequestService::RequestService() : context_(TlsContextHelper::createClientContext()) {
    TlsContextHelper::installAsClientDefault(context_);
    sessionFactory_.registerProtocol("https", new Poco::Net::HTTPSSessionInstantiator(context_));
    sessionFactory_.registerProtocol("http", new Poco::Net::HTTPSessionInstantiator);
}

RequestService::~RequestService() { sessionFactory_.unregisterProtocol("https"); }

Poco::Logger& RequestService::getLogger() const { return Poco::Logger::get("RequestService"); }

std::optional<std::tuple<int, std::string>> RequestService::performStringRequest(
    const std::string& url, const std::string& method, const std::string& body,
    const std::optional<std::map<std::string, std::string>>& queryParameters, unsigned long timeoutMs) {
    Poco::Logger& logger = getLogger();
    try {
        Poco::URI uri(url);
        if (queryParameters) {
            for (const auto& [name, value] : *queryParameters) {
                uri.addQueryParameter(name, value);
            }
        }
        std::unique_ptr<Poco::Net::HTTPClientSession> session(sessionFactory_.createClientSession(uri));
        session->setTimeout(timeoutOf(timeoutMs));
        if (logger.warning()) {
            logger.warning(Poco::format("Sending to: %s", uri.toString()));
        }

        Poco::Net::HTTPRequest request(method, targetOf(uri), Poco::Net::HTTPMessage::HTTP_1_1);
        if (!body.empty()) {
            request.setContentType("application/json");
            request.setContentLength64(static_cast<Poco::Int64>(body.size()));
            if (logger.debug()) {
                logger.debug(Poco::format("with body: %s", LogMasking::maskSecrets(body)));
            }
        }

        std::ostream& out = session->sendRequest(request);
        if (!body.empty()) {
            out.write(body.data(), static_cast<std::streamsize>(body.size()));
        }
        out.flush();
        if (const Poco::Exception* error = session->networkException()) {
            logger.error(Poco::format("Non-fatal Poco exception during request: %s", error->displayText()));
            return std::nullopt;
        }

        if (auto local = localIpFromSocket(session->socket())) {
            localIp = std::move(*local);
        }
        Poco::Net::HTTPResponse response;
        std::istream& in = session->receiveResponse(response);
        const int status = static_cast<int>(response.getStatus());
        if (logger.information()) {
            logger.information(
                Poco::format("Received response from %s with status code %s", uri.toString(), std::to_string(status)));
        }
        std::string answer = readWholeBody(in, response, *session, maxResponseBodyBytes);
        // Bodies are logged at debug level at most, and masked.
        if (logger.debug()) {
            logger.debug(Poco::format("Returning response with status code %s: %s", std::to_string(status),
                                      LogMasking::maskSecrets(answer)));
        }
        return std::make_tuple(status, std::move(answer));
    } catch (const Poco::Exception& error) {
        logger.error(Poco::format("Poco exception during request: %s", error.displayText()));
    } catch (const std::exception& error) {
        logger.error(Poco::format("std exception during request: %s", std::string(error.what())));
    }
    return std::nullopt;
}

std::string RequestService::placePathParametersInUrl(const std::string& url,
                                                     const std::optional<std::string>& agentUuid,
                                                     const std::optional<std::string>& measurementUuid) const {
    std::string placed = url;
    auto placeFirst = [&](const std::string& placeholder, const std::optional<std::string>& value) {
        if (!value) {
            return;
        }
        if (const auto at = placed.find(placeholder); at != std::string::npos) {
            placed.replace(at, placeholder.size(), *value);
        }
    };
    placeFirst(agentUuidPathParameter, agentUuid);
    placeFirst(measurementUuidPathParameter, measurementUuid);
    return placed;
}

std::unique_ptr<LowLevelResponse> RequestService::performLowLevelGetRequest(
    const std::string& url, const std::string& method,
    const std::vector<std::pair<std::string, std::string>>& headers, unsigned long timeoutMs) {
    Poco::Logger& logger = getLogger();
    try {
        const Poco::URI uri(url);
        std::unique_ptr<Poco::Net::HTTPClientSession> session(sessionFactory_.createClientSession(uri));
        session->setTimeout(timeoutOf(timeoutMs));

        Poco::Net::HTTPRequest request(method, targetOf(uri), Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& [name, value] : headers) {
            request.add(name, value);
        }
        session->sendRequest(request).flush();
        if (const Poco::Exception* error = session->networkException()) {
            logger.error(Poco::format("Non-fatal Poco exception during request: %s", error->displayText()));
            throw Poco::Exception("Non-fatal Poco exception during request " + error->displayText(), -12);
        }
        if (auto local = localIpFromSocket(session->socket())) {
            localIp = std::move(*local);
        }

        auto result = std::make_unique<LowLevelResponse>();
        std::istream& in = session->receiveResponse(result->response);
        // No size limit here: the HTTP proxy test downloads what it is told to.
        result->body = readWholeBody(in, result->response, *session, std::nullopt);
        return result;
    } catch (const Poco::Exception& error) {
        logger.error(Poco::format("Poco exception during request: %s", error.displayText()));
        throw;
    } catch (const std::exception& error) {
        logger.error(Poco::format("std exception during request: %s", std::string(error.what())));
        throw std::exception();
    }
}

std::optional<std::string> RequestService::localIpFromSocket(const Poco::Net::StreamSocket& socket) {
    try {
        const Poco::Net::SocketAddress local = socket.address();
        if (local.family() == Poco::Net::SocketAddress::IPv4 || local.family() == Poco::Net::SocketAddress::IPv6) {
            return local.host().toString();
        }
    } catch (const Poco::Exception&) {
        // Not connected, or closed meanwhile: nothing to tell.
    }
    return std::nullopt;
}

}  // namespace tervane::measurement_library
