#include "service/HttpConnectionService.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <boost/system/system_error.hpp>

#include <cstdio>
#include <system_error>

#include "RunnerConfiguration.h"
#include "helper/BoostJsonHelper.h"
#include "helper/HttpExchange.h"
#include "helper/LogMasking.h"
#include "helper/SentryHelper.h"
#include "helper/ServerAddress.h"
#include "helper/TlsContextHelper.h"

namespace tervane::measurement_library {

namespace {

constexpr const char* apiPathMarker = "/api/v";
constexpr const char* defaultApiPath = "/api/v1/";

bool isSuccess(Poco::Net::HTTPResponse::HTTPStatus status) { return status >= 200 && status <= 299; }

}  // namespace

HttpConnectionService& HttpConnectionService::get() {
    static HttpConnectionService service;
    return service;
}

HttpConnectionService::HttpConnectionService() {
    TlsContextHelper::installAsClientDefault(TlsContextHelper::createClientContext());
}

HttpConnectionService::~HttpConnectionService() = default;

void HttpConnectionService::configure(std::string controllerUrl, std::string collectorUrl,
                                      std::unique_ptr<Poco::Net::HTTPBasicCredentials> credentials) {
    baseUrl_ = std::move(controllerUrl);
    if (baseUrl_.find(apiPathMarker) == std::string::npos) {
        baseUrl_ += defaultApiPath;
    }
    if (baseUrl_.empty() || baseUrl_.back() != '/') {
        baseUrl_ += '/';
    }
    collectorUrl_ = std::move(collectorUrl);
    credentials_ = std::move(credentials);
}

std::string HttpConnectionService::getUriForServerResource(ServerResources resource) const {
    switch (resource) {
        case ServerResources::MEASUREMENT_AGENTS:
            return baseUrl_ + "measurement-agents";
        case ServerResources::MEASUREMENTS:
            return baseUrl_ + "measurements";
        case ServerResources::COLLECTOR:
            return collectorUrl_;
    }
    return "";
}

std::string HttpConnectionService::getHttpMethodForServerResource(ServerResources resource) const {
    switch (resource) {
        case ServerResources::MEASUREMENT_AGENTS:
        case ServerResources::MEASUREMENTS:
        case ServerResources::COLLECTOR:
            return Poco::Net::HTTPRequest::HTTP_POST;
    }
    return Poco::Net::HTTPRequest::HTTP_GET;
}

Poco::Logger& HttpConnectionService::getLogger() const { return Poco::Logger::get("HttpConnectionService"); }

std::optional<std::string> HttpConnectionService::exchange(const std::string& uri, const std::string& method,
                                                           const std::optional<std::string>& body,
                                                           unsigned long timeoutMs) const {
    Poco::Logger& logger = getLogger();
    const auto started = Clock::now();
    const std::string shown = LogMasking::maskAddress(uri);
    if (const auto refusal = ServerAddress::refusal(uri)) {
        logFailure(Poco::format("Refused to send to %s: %s", shown, *refusal));
        tellFailure(method, uri, "refused address: " + *refusal, started);
        return std::nullopt;
    }
    try {
        HttpExchange http(Poco::URI(uri), {timeoutMs, maxResponseBodyBytes});
        if (logger.debug()) {
            logger.debug(Poco::format("Sending to: %s", shown));
        }

        // The whole address as the request target (absolute form).
        Poco::Net::HTTPRequest request(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
        if (credentials_) {
            credentials_->authenticate(request);
        }
        if (body) {
            request.setContentType("application/json");
            request.setContentLength64(static_cast<Poco::Int64>(body->size()));
            if (logger.debug()) {
                logger.debug(Poco::format("with body: %s", LogMasking::maskSecrets(*body)));
            }
        }

        if (const Poco::Exception* error = http.send(request, body.value_or(""))) {
            logFailure(Poco::format("Non-fatal Poco exception during request: %s", error->displayText()));
            SentryHelper::captureException(*error);
            tellFailure(method, uri, error->displayText(), started);
            return std::nullopt;
        }

        Poco::Net::HTTPResponse response;
        http.receive(response);
        const Poco::Net::HTTPResponse::HTTPStatus status = response.getStatus();
        if (logger.information()) {
            logger.information(Poco::format("Received response from %s with status code %s", shown,
                                            std::to_string(static_cast<int>(status))));
        }
        if (!isSuccess(status)) {
            logFailure(Poco::format("Received unexpected reason: %s", response.getReason()));
        }
        std::string answer = http.readBody();
        if (logger.debug()) {
            logger.debug(Poco::format("Got RAW response\n%s", LogMasking::maskSecrets(answer)));
        }
        if (!isSuccess(status)) {
            // Whatever such an answer holds, it is not what was asked for.
            logFailure(Poco::format("Request to %s failed with status code %s", shown,
                                    std::to_string(static_cast<int>(status))));
            tellFailure(method, uri, "answered " + std::to_string(static_cast<int>(status)) + " " + response.getReason(),
                        started);
            return std::nullopt;
        }
        return answer;
    } catch (const std::exception& error) {
        reportFailure(error);
        tellFailure(method, uri, causeOf(error), started);
    }
    return std::nullopt;
}

std::string HttpConnectionService::causeOf(const std::exception& error) {
    if (const auto* pocoError = dynamic_cast<const Poco::Exception*>(&error)) {
        return pocoError->displayText();
    }
    // what() of a system error ends in the source location it was raised at.
    if (const auto* systemError = dynamic_cast<const boost::system::system_error*>(&error)) {
        return systemError->code().message();
    }
    if (const auto* systemError = dynamic_cast<const std::system_error*>(&error)) {
        return systemError->code().message();
    }
    return error.what();
}

void HttpConnectionService::tellFailure(const std::string& method, const std::string& uri, const std::string& cause,
                                        Clock::time_point started) const {
    if (!failureListener_) {
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
    failureListener_(method + " " + LogMasking::maskAddress(uri) + ": " + cause + " (after " + elapsed + " s)");
}

void HttpConnectionService::logFailure(const std::string& text) const {
    Poco::Logger& logger = getLogger();
    if (!logger.error()) {
        return;
    }
    Poco::Message message(logger.name(), text, Poco::Message::PRIO_ERROR);
    // The failure listener tells the user of this exchange in its own words.
    if (failureListener_) {
        message.set(toldToUserParameter, "1");
    }
    logger.log(message);
}

void HttpConnectionService::logBodyFailure(const std::exception& error) const {
    getLogger().error(Poco::format("err: %s", std::string(error.what())));
}

void HttpConnectionService::logParsedAnswer(const boost::json::value& answer) const {
    Poco::Logger& logger = getLogger();
    if (logger.debug()) {
        logger.debug(Poco::format("Got PARSED response\n%s", LogMasking::maskSecrets(BoostJsonHelper::serialize(answer))));
    }
}

void HttpConnectionService::reportFailure(const std::exception& error) const {
    if (const auto* pocoError = dynamic_cast<const Poco::Exception*>(&error)) {
        logFailure(Poco::format("Poco exception during request: %s", pocoError->displayText()));
    } else {
        logFailure("std exception during request");
    }
    SentryHelper::captureException(error);
}

}  // namespace tervane::measurement_library
