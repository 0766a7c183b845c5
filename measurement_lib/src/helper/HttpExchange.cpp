#include "helper/HttpExchange.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include "helper/TlsContextHelper.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <array>
#include <istream>
#include <limits>
#include <ostream>

namespace tervane::measurement_library {

// The deadline of the whole exchange. Poco bounds each receive on its own, so
// an answer that comes one byte at a time would never end; once connected,
// a thread of the deadline's own shuts the connection down when the time is
// up, which ends whatever receive or send is waiting. It holds a duplicate of
// the socket's descriptor, so that the number cannot name another file when
// it fires, and touches nothing of Poco's.
class HttpExchange::Deadline {
public:
    explicit Deadline(unsigned long timeoutMs)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        if (watcher_.joinable()) {
            watcher_.join();
        }
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Called once the connection is up, with its socket.
    void watch(int socket) {
        std::lock_guard lock(mutex_);
        if (descriptor_ >= 0 || socket < 0) {
            return;
        }
        descriptor_ = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (descriptor_ < 0) {
            return;
        }
        watcher_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, end_, [this] { return finished_; })) {
                expired_ = true;
                ::shutdown(descriptor_, SHUT_RDWR);
            }
        });
    }

    bool expired() const {
        std::lock_guard lock(mutex_);
        return expired_ || std::chrono::steady_clock::now() >= end_;
    }

private:
    const std::chrono::steady_clock::time_point end_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int descriptor_ = -1;
    bool finished_ = false;
    bool expired_ = false;
    std::thread watcher_;
};

namespace {

constexpr std::size_t readBlockBytes = 8192;

// A session that hands its socket to the exchange's deadline as soon as it
// is connected (for TLS: after the handshake, whose steps are bounded each).
template <class Session, class Deadline>
class WatchedSession : public Session {
public:
    template <class... Arguments>
    explicit WatchedSession(Deadline& deadline, Arguments&&... arguments)
        : Session(std::forward<Arguments>(arguments)...), deadline_(deadline) {}

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        Session::connect(address);
        deadline_.watch(this->socket().impl()->sockfd());
    }

private:
    Deadline& deadline_;
};

Poco::Timespan timespanOf(unsigned long timeoutMs) {
    // Clamped so that the conversion to microseconds cannot overflow.
    constexpr auto maxMs = static_cast<unsigned long>(std::numeric_limits<Poco::Timespan::TimeDiff>::max() / 1000);
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(std::min(timeoutMs, maxMs)) * 1000);
}

template <class Deadline>
std::unique_ptr<Poco::Net::HTTPClientSession> sessionFor(const Poco::URI& uri, Deadline& deadline) {
    if (uri.getScheme() == "https") {
        return std::make_unique<WatchedSession<Poco::Net::HTTPSClientSession, Deadline>>(
            deadline, uri.getHost(), uri.getPort(), TlsContextHelper::createClientContext());
    }
    if (uri.getScheme() == "http") {
        return std::make_unique<WatchedSession<Poco::Net::HTTPClientSession, Deadline>>(deadline, uri.getHost(),
                                                                                       uri.getPort());
    }
    throw Poco::UnknownURISchemeException(uri.getScheme());
}

}  // namespace

HttpExchange::HttpExchange(const Poco::URI& uri, HttpExchangeLimits limits)
    : uri_(uri),
      limits_(limits),
      deadline_(std::make_unique<Deadline>(limits.timeoutMs)),
      session_(sessionFor(uri, *deadline_)) {
    session_->setProxyConfig(Poco::Net::HTTPClientSession::ProxyConfig());
    session_->setKeepAlive(false);
    session_->setTimeout(timespanOf(limits_.timeoutMs));
}

// The session goes first: its socket is closed before the deadline's thread
// and its duplicate of the descriptor.
HttpExchange::~HttpExchange() { session_.reset(); }

void HttpExchange::checkDeadline() const {
    if (deadline_->expired()) {
        throw Poco::TimeoutException(
            Poco::format("exchange with %s took longer than %lu ms", uri_.getHost(), limits_.timeoutMs));
    }
}

const Poco::Exception* HttpExchange::send(Poco::Net::HTTPRequest& request, const std::string& body) {
    std::ostream& out = session_->sendRequest(request);
    if (!body.empty()) {
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    out.flush();
    checkDeadline();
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
    try {
        body_ = &session_->receiveResponse(response);
    } catch (const Poco::Exception&) {
        checkDeadline();
        throw;
    }
    checkDeadline();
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
    // A connection the deadline shut down reads as an early end.
    checkDeadline();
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
