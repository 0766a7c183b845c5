#include "service/RequestService.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <utility>

#include "helper/HttpExchange.h"
#include "helper/LogMasking.h"
#include "helper/ServerAddress.h"
#include "helper/TlsContextHelper.h"

namespace tervane::measurement_library {

thread_local std::string RequestService::localIp;

namespace {

std::string targetOf(const Poco::URI& uri) {
    std::string target = uri.getPathAndQuery();
    return target.empty() ? "/" : target;
}

}  // namespace

RequestService& RequestService::get() {
    static RequestService service;
    return service;
}

RequestService::RequestService() {
    TlsContextHelper::installAsClientDefault(TlsContextHelper::createClientContext());
}

RequestService::~RequestService() = default;

Poco::Logger& RequestService::getLogger() const { return Poco::Logger::get("RequestService"); }

std::optional<std::tuple<int, std::string>> RequestService::performStringRequest(
    const std::string& url, const std::string& method, const std::string& body,
    const std::optional<std::map<std::string, std::string>>& queryParameters, unsigned long timeoutMs) {
    Poco::Logger& logger = getLogger();
    if (const auto refusal = ServerAddress::refusal(url)) {
        logger.error(Poco::format("Refused to send to %s: %s", LogMasking::maskAddress(url), *refusal));
        return std::nullopt;
    }
    try {
        Poco::URI uri(url);
        if (queryParameters) {
            for (const auto& [name, value] : *queryParameters) {
                uri.addQueryParameter(name, value);
            }
        }
        HttpExchange exchange(uri, {timeoutMs, maxResponseBodyBytes});
        if (logger.warning()) {
            logger.warning(Poco::format("Sending to: %s", LogMasking::maskAddress(uri.toString())));
        }

        Poco::Net::HTTPRequest request(method, targetOf(uri), Poco::Net::HTTPMessage::HTTP_1_1);
        if (!body.empty()) {
            request.setContentType("application/json");
            request.setContentLength64(static_cast<Poco::Int64>(body.size()));
            if (logger.debug()) {
                logger.debug(Poco::format("with body: %s", LogMasking::maskSecrets(body)));
            }
        }

        if (const Poco::Exception* error = exchange.send(request, body)) {
            logger.error(Poco::format("Non-fatal Poco exception during request: %s", error->displayText()));
            return std::nullopt;
        }
        if (auto local = exchange.localAddress()) {
            localIp = std::move(*local);
        }
        Poco::Net::HTTPResponse response;
        exchange.receive(response);
        const int status = static_cast<int>(response.getStatus());
        if (logger.information()) {
            logger.information(
                Poco::format("Received response from %s with status code %s", LogMasking::maskAddress(uri.toString()),
                             std::to_string(status)));
        }
        std::string answer = exchange.readBody();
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
    if (const auto refusal = ServerAddress::refusal(url)) {
        logger.error(Poco::format("Refused to send to %s: %s", LogMasking::maskAddress(url), *refusal));
        throw Poco::InvalidArgumentException(*refusal);
    }
    try {
        const Poco::URI uri(url);
        // No size limit here: the HTTP proxy test downloads what it is told to.
        HttpExchange exchange(uri, {timeoutMs, std::nullopt});

        Poco::Net::HTTPRequest request(method, targetOf(uri), Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& [name, value] : headers) {
            request.add(name, value);
        }
        if (const Poco::Exception* error = exchange.send(request)) {
            logger.error(Poco::format("Non-fatal Poco exception during request: %s", error->displayText()));
            throw Poco::Exception("Non-fatal Poco exception during request " + error->displayText(), -12);
        }
        if (auto local = exchange.localAddress()) {
            localIp = std::move(*local);
        }

        auto result = std::make_unique<LowLevelResponse>();
        exchange.receive(result->response);
        result->body = exchange.readBody();
        return result;
    } catch (const Poco::Exception& error) {
        logger.error(Poco::format("Poco exception during request: %s", error.displayText()));
        throw;
    } catch (const std::exception& error) {
        logger.error(Poco::format("std exception during request: %s", std::string(error.what())));
        // As it came: the caller reports its text.
        throw;
    }
}

std::optional<std::string> RequestService::localIpFromSocket(const Poco::Net::StreamSocket& socket) {
    return HttpExchange::localAddressOf(socket);
}

}  // namespace tervane::measurement_library
