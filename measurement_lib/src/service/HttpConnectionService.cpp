#include "service/HttpConnectionService.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSSessionInstantiator.h>
#include <Poco/Net/HTTPSessionInstantiator.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <array>
#include <istream>
#include <limits>
#include <ostream>

#include "helper/BoostJsonHelper.h"
#include "helper/LogMasking.h"
#include "helper/SentryHelper.h"
#include "helper/TlsContextHelper.h"

namespace tervane::measurement_library {

namespace {

constexpr const char* apiPathMarker = "/api/v";
constexpr const char* defaultApiPath = "/api/v1/";
constexpr std::size_t readBlockBytes = 8192;

Poco::Timespan timeoutOf(unsigned long timeoutMs) {
    // Clamped so that the conversion to microseconds cannot overflow.
    constexpr auto maxMs = static_cast<unsigned long>(std::numeric_limits<Poco::Timespan::TimeDiff>::max() / 1000);
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(std::min(timeoutMs, maxMs)) * 1000);
}

// Poco's session streams turn a failed read (a time-out, a reset) into an
// early end of the body and record the error on the session instead of
// throwing it; a cut-off body must not pass as a whole one.
void throwRecordedNetworkError(const Poco::Net::HTTPClientSession& session) {
    if (const Poco::Exception* error = session.networkException()) {
        error->rethrow();
    }
}

std::string readWholeBody(std::istream& in, const Poco::Net::HTTPResponse& response,
                          const Poco::Net::HTTPClientSession& session) {
    const bool announced = response.hasContentLength();
    const Poco::Int64 length = announced ? response.getContentLength64() : 0;
    if (announced && length > static_cast<Poco::Int64>(HttpConnectionService::maxResponseBodyBytes)) {
        throw Poco::DataException(Poco::format("answer body of %s bytes exceeds the limit of %s bytes",
                                               std::to_string(length),
                                               std::to_string(HttpConnectionService::maxResponseBodyBytes)));
    }
    std::string body;
    std::array<char, readBlockBytes> block{};
    while (in) {
        in.read(block.data(), block.size());
        body.append(block.data(), static_cast<std::size_t>(in.gcount()));
        if (body.size() > HttpConnectionService::maxResponseBodyBytes) {
            throw Poco::DataException(Poco::format("answer body exceeds the limit of %s bytes",
                                                   std::to_string(HttpConnectionService::maxResponseBodyBytes)));
        }
    }
    throwRecordedNetworkError(session);
    if (in.bad()) {
        throw Poco::IOException("answer body could not be read");
    }
    if (announced && static_cast<Poco::Int64>(body.size()) < length) {
        throw Poco::IOException(Poco::format("answer ended after %s of %s announced bytes",
                                             std::to_string(body.size()), std::to_string(length)));
    }
    return body;
}

bool isSuccess(Poco::Net::HTTPResponse::HTTPStatus status) { return status >= 200 && status <= 299; }

// Secrets in logged bodies. Besides members whose own name marks a secret,
// the LMAP documents carry secrets as options, {"name": "auth_token",
// "value": "..."}, whose value member has a plain name.
constexpr const char* maskedText = "***";

bool isSecretOption(const boost::json::object& object) {
    const boost::json::value* name = object.if_contains("name");
    return name != nullptr && name->is_string() && LogMasking::isSecretKey(name->get_string());
}

void maskDocument(boost::json::value& value) {
    if (boost::json::array* array = value.if_array()) {
        for (boost::json::value& element : *array) {
            maskDocument(element);
        }
        return;
    }
    boost::json::object* object = value.if_object();
    if (object == nullptr) {
        return;
    }
    const bool secretOption = isSecretOption(*object);
    for (boost::json::key_value_pair& member : *object) {
        if (LogMasking::isSecretKey(member.key()) || (secretOption && member.key() == "value")) {
            member.value() = maskedText;
        } else {
            maskDocument(member.value());
        }
    }
}

std::size_t endOfString(const std::string& text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

std::size_t skipBlanks(const std::string& text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
    return at;
}

// A body that is no JSON (cut off, or JSON inside other text) cannot be read
// object by object: once any option names a secret, every "value" string is masked.
std::string maskUnreadableBody(const std::string& text) {
    std::string masked = LogMasking::maskSecrets(text);
    bool secretOption = false;
    std::string lastName;
    for (std::size_t i = 0; i < masked.size() && !secretOption;) {
        if (masked[i] != '"') {
            ++i;
            continue;
        }
        const std::size_t end = endOfString(masked, i);
        const std::string contents = masked.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
        const std::size_t next = skipBlanks(masked, end);
        if (next < masked.size() && masked[next] == ':') {
            lastName = contents;
        } else {
            secretOption = lastName == "name" && LogMasking::isSecretKey(contents);
            lastName.clear();
        }
        i = end;
    }
    if (!secretOption) {
        return masked;
    }
    std::string out;
    out.reserve(masked.size());
    for (std::size_t i = 0; i < masked.size();) {
        if (masked[i] != '"') {
            out += masked[i++];
            continue;
        }
        const std::size_t end = endOfString(masked, i);
        const bool isValueName = masked.compare(i, end - i, "\"value\"") == 0;
        out.append(masked, i, end - i);
        i = end;
        const std::size_t colon = skipBlanks(masked, end);
        if (!isValueName || colon >= masked.size() || masked[colon] != ':') {
            continue;
        }
        const std::size_t valueStart = skipBlanks(masked, colon + 1);
        if (valueStart < masked.size() && masked[valueStart] == '"') {
            out.append(masked, i, valueStart - i);
            out += '"';
            out += maskedText;
            out += '"';
            i = endOfString(masked, valueStart);
        }
    }
    return out;
}

// What a log line may show of a body.
std::string maskedForLog(const std::string& body) {
    boost::json::value document;
    try {
        document = BoostJsonHelper::parse(body);
    } catch (const std::exception&) {
        return maskUnreadableBody(body);
    }
    maskDocument(document);
    return BoostJsonHelper::serialize(document);
}

}  // namespace

HttpConnectionService& HttpConnectionService::get() {
    static HttpConnectionService service;
    return service;
}

HttpConnectionService::HttpConnectionService() : context_(TlsContextHelper::createClientContext()) {
    TlsContextHelper::installAsClientDefault(context_);
    sessionFactory_.registerProtocol("https", new Poco::Net::HTTPSSessionInstantiator(context_));
    sessionFactory_.registerProtocol("http", new Poco::Net::HTTPSessionInstantiator);
}

HttpConnectionService::~HttpConnectionService() { sessionFactory_.unregisterProtocol("https"); }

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
    try {
        const Poco::URI target(uri);
        std::unique_ptr<Poco::Net::HTTPClientSession> session(sessionFactory_.createClientSession(target));
        // A process-wide proxy set elsewhere in Poco must not reach these requests.
        session->setProxyConfig(Poco::Net::HTTPClientSession::ProxyConfig());
        session->setKeepAlive(false);
        session->setTimeout(timeoutOf(timeoutMs));
        if (logger.debug()) {
            logger.debug(Poco::format("Sending to: %s", uri));
        }

        // The whole address as the request target (absolute form).
        Poco::Net::HTTPRequest request(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
        if (credentials_) {
            credentials_->authenticate(request);
        }
        const bool hasBody = body && !body->empty();
        if (body) {
            request.setContentType("application/json");
            request.setContentLength64(static_cast<Poco::Int64>(body->size()));
            if (logger.debug()) {
                logger.debug(Poco::format("with body: %s", maskedForLog(*body)));
            }
        }

        std::ostream& out = session->sendRequest(request);
        if (hasBody) {
            out.write(body->data(), static_cast<std::streamsize>(body->size()));
        }
        out.flush();
        if (const Poco::Exception* error = session->networkException()) {
            logger.error(Poco::format("Non-fatal Poco exception during request: %s", error->displayText()));
            SentryHelper::captureException(*error);
            return std::nullopt;
        }

        Poco::Net::HTTPResponse response;
        std::istream& in = session->receiveResponse(response);
        const Poco::Net::HTTPResponse::HTTPStatus status = response.getStatus();
        if (logger.information()) {
            logger.information(Poco::format("Received response from %s with status code %s", uri,
                                            std::to_string(static_cast<int>(status))));
        }
        if (!isSuccess(status)) {
            logger.error(Poco::format("Received unexpected reason: %s", response.getReason()));
        }
        std::string answer = readWholeBody(in, response, *session);
        if (logger.debug()) {
            logger.debug(Poco::format("Got RAW response\n%s", maskedForLog(answer)));
        }
        if (!isSuccess(status)) {
            // Whatever such an answer holds, it is not what was asked for.
            logger.error(Poco::format("Request to %s failed with status code %s", uri,
                                      std::to_string(static_cast<int>(status))));
            return std::nullopt;
        }
        return answer;
    } catch (const std::exception& error) {
        reportFailure(error);
    }
    return std::nullopt;
}

void HttpConnectionService::logBodyFailure(const std::exception& error) const {
    getLogger().error(Poco::format("err: %s", std::string(error.what())));
}

void HttpConnectionService::logParsedAnswer(const boost::json::value& answer) const {
    Poco::Logger& logger = getLogger();
    if (logger.debug()) {
        boost::json::value masked = answer;
        maskDocument(masked);
        logger.debug(Poco::format("Got PARSED response\n%s", BoostJsonHelper::serialize(masked)));
    }
}

void HttpConnectionService::reportFailure(const std::exception& error) const {
    if (const auto* pocoError = dynamic_cast<const Poco::Exception*>(&error)) {
        getLogger().error(Poco::format("Poco exception during request: %s", pocoError->displayText()));
    } else {
        getLogger().error("std exception during request");
    }
    SentryHelper::captureException(error);
}

}  // namespace tervane::measurement_library
