#include "helper/HttpExchange.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <array>
#include <istream>
#include <limits>
#include <ostream>

namespace tervane::measurement_library {

namespace {

constexpr std::size_t readBlockBytes = 8192;

Poco::Timespan timespanOf(unsigned long timeoutMs) {
    // Clamped so that the conversion to microseconds cannot overflow.
    constexpr auto maxMs = static_cast<unsigned long>(std::numeric_limits<Poco::Timespan::TimeDiff>::max() / 1000);
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(std::min(timeoutMs, maxMs)) * 1000);
}

std::unique_ptr<Poco::Net::HTTPClientSession> sessionFor(const Poco::URI& uri,
                                                         const Poco::Net::Context::Ptr& tlsContext) {
    if (uri.getScheme() == "https") {
        return std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), tlsContext);
    }
    if (uri.getScheme() == "http") {
        return std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    }
    throw Poco::UnknownURISchemeException(uri.getScheme());
}

}  // namespace

HttpExchange::HttpExchange(const Poco::Net::Context::Ptr& tlsContext, const Poco::URI& uri,
                           HttpExchangeLimits limits)
    : uri_(uri), limits_(limits), session_(sessionFor(uri, tlsContext)) {
    session_->setProxyConfig(Poco::Net::HTTPClientSession::ProxyConfig());
    session_->setKeepAlive(false);
    session_->setTimeout(timespanOf(limits_.timeoutMs));
}

HttpExchange::~HttpExchange() = default;

const Poco::Exception* HttpExchange::send(Poco::Net::HTTPRequest& request, const std::string& body) {
    std::ostream& out = session_->sendRequest(request);
    if (!body.empty()) {
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    out.flush();
    return session_->networkException();
}

std::optional<std::string> HttpExchange::localAddress() const { return localAddressOf(session_->socket()); }

std::optional<std::string> HttpExchange::localAddressOf(const Poco::Net::StreamSocket& socket) {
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

void HttpExchange::receive(Poco::Net::HTTPResponse& response) {
    body_ = &session_->receiveResponse(response);
    response_ = &response;
}

// Poco's session streams turn a failed read (a time-out, a reset) into an
// early end of the body and record the error on the session instead of
// throwing it, and they stop short of an announced length without a word; a
// cut-off body must not pass as a whole one.
std::string HttpExchange::readBody() {
    if (body_ == nullptr || response_ == nullptr) {
        throw Poco::IllegalStateException("no answer received");
    }
    std::istream& in = *body_;
    const bool announced = response_->hasContentLength();
    const Poco::Int64 length = announced ? response_->getContentLength64() : 0;
    const auto& limit = limits_.maxBodyBytes;
    if (limit && announced && length > static_cast<Poco::Int64>(*limit)) {
        throw Poco::DataException(Poco::format("answer body of %s bytes exceeds the limit of %s bytes",
                                               std::to_string(length), std::to_string(*limit)));
    }
    std::string body;
    std::array<char, readBlockBytes> block{};
    while (in) {
        in.read(block.data(), block.size());
        body.append(block.data(), static_cast<std::size_t>(in.gcount()));
        if (limit && body.size() > *limit) {
            throw Poco::DataException(
                Poco::format("answer body exceeds the limit of %s bytes", std::to_string(*limit)));
        }
    }
    if (const Poco::Exception* error = session_->networkException()) {
        error->rethrow();
    }
    if (in.bad()) {
        throw Poco::IOException("answer body could not be read");
    }
    if (announced && static_cast<Poco::Int64>(body.size()) < length) {
        throw Poco::IOException(Poco::format("answer ended after %s of %s announced bytes",
                                             std::to_string(body.size()), std::to_string(length)));
    }
    return body;
}

}  // namespace tervane::measurement_library
