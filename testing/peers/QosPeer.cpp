#include "peers/QosPeer.h"
#include "support/TimeFactor.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "peers/ListenFailure.h"

namespace tervane::testing {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using namespace std::chrono_literals;
namespace qp = qos_peer;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// Test sockets one control connection may hold open at once.
constexpr std::size_t maxTestSocketsPerConnection = 256;

// A coroutine of the peer's own; what escapes it is told, never lost silently.
void spawn(const asio::any_io_executor& executor, awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
        if (!error) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::cerr << "qos-peer: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "qos-peer: unknown error" << std::endl;
        }
    });
}

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

tcp::socket& lowestLayer(tcp::socket& socket) { return socket; }
tcp::socket& lowestLayer(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

// Ends what it guards once its deadline has passed. Every set() moves the
// deadline; the watching coroutine ends at stop() or after calling onExpiry.
class Deadline {
public:
    explicit Deadline(const asio::any_io_executor& executor) : timer_(executor) {}

    void set(Clock::duration limit) {
        at_ = Clock::now() + limit;
        timer_.cancel();
    }
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

    template <typename OnExpiry>
    awaitable<void> watch(OnExpiry onExpiry) {
        while (!stopped_) {
            timer_.expires_at(at_);
            co_await timer_.async_wait(useTuple);
            if (!stopped_ && Clock::now() >= at_) {
                stopped_ = true;
                onExpiry();
                co_return;
            }
        }
    }

private:
    asio::steady_timer timer_;
    Clock::time_point at_ = Clock::time_point::max();
    bool stopped_ = false;
};

struct LineRead {
    std::optional<std::string> line;
    std::string problem;  // why there is no line
};

// One line without its "\n"; a "\r" before it stays. Lines longer than
// maxLineLength end the read before anything looks at them.
template <typename Stream>
awaitable<LineRead> readLine(Stream& stream, std::string& buffer) {
    auto [ec, n] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, qp::maxLineLength + 1), '\n', useTuple);
    if (ec) {
        if (ec == asio::error::not_found) {
            co_return LineRead{std::nullopt, "line longer than " + std::to_string(qp::maxLineLength) + " bytes"};
        }
        co_return LineRead{std::nullopt, ec == asio::error::eof ? std::string("end of stream") : ec.message()};
    }
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return LineRead{std::move(line), {}};
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) {
            text += separator;
        }
        text += part;
    }
    return text;
}

}  // namespace

// ---- The peer's shared state ------------------------------------------------

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void shutdown() = 0;
};

class QosPeer::Impl {
public:
    explicit Impl(Options options);
    ~Impl();

    void stop();
    awaitable<void> acceptLoop();
    void remember(const std::shared_ptr<SessionBase>& session) {
        std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
        sessions.push_back(session);
    }

    void record(Event event);
    template <typename F>
    auto withKnobs(F f) const {
        std::lock_guard lock(mutex);
        return f(knobs);
    }
    std::uint64_t nextOrdinal(const std::string& id) {
        std::lock_guard lock(mutex);
        return ++ordinals[id];
    }
    std::uint64_t newConnection() {
        std::lock_guard lock(mutex);
        return ++connections;
    }
    std::uint64_t newCallNumber() {
        std::lock_guard lock(mutex);
        return ++calls;
    }
    std::uint64_t newSipCall() {
        std::lock_guard lock(mutex);
        return ++sipCalls;
    }
    std::size_t addUdpTest(UdpTestRecord record) {
        std::lock_guard lock(mutex);
        udpTests.push_back(record);
        return udpTests.size() - 1;
    }
    template <typename F>
    void updateUdpTest(std::size_t index, F change) {
        std::lock_guard lock(mutex);
        change(udpTests.at(index));
    }
    std::size_t addVoipCall(VoipCallRecord record) {
        std::lock_guard lock(mutex);
        voipCalls.push_back(std::move(record));
        return voipCalls.size() - 1;
    }
    template <typename F>
    void updateVoipCall(std::size_t index, F change) {
        std::lock_guard lock(mutex);
        change(voipCalls.at(index));
    }

    const Options options;
    const Clock::time_point started = Clock::now();

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Knobs knobs;
    std::vector<Event> events;
    std::function<void(const Event&)> observer;
    std::map<std::string, std::uint64_t> ordinals;
    std::uint64_t connections = 0;
    std::uint64_t calls = 1000;
    std::uint64_t sipCalls = 0;
    std::vector<UdpTestRecord> udpTests;
    std::vector<VoipCallRecord> voipCalls;

    // Declared after the state above: destroying the I/O context destroys the
    // coroutines still suspended in it, and they may hold references to it.
    asio::io_context io;
    std::unique_ptr<asio::ssl::context> ssl;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::atomic<bool> stopped{false};
    // The control connections, for stop(); touched on the I/O thread only.
    std::vector<std::weak_ptr<SessionBase>> sessions;
    std::thread thread;
};

namespace {

using Knobs = QosPeer::Knobs;
using Event = QosPeer::Event;
using EventKind = QosPeer::EventKind;
using Stage = QosPeer::Stage;
using LineFault = QosPeer::LineFault;

QosPeer::LineFault faultAt(const Knobs& knobs, Stage stage) {
    const auto it = knobs.lineFaults.find(stage);
    return it == knobs.lineFaults.end() ? LineFault::None : it->second;
}

// One test's socket, which its control connection closes when it ends.
class TestSocket {
public:
    virtual ~TestSocket() = default;
    virtual bool open() const = 0;
    virtual void close() = 0;
};

// ---- TCP test connections: echo (TCP port test, non-transparent proxy test) and SIP

class TestConnection {
public:
    explicit TestConnection(tcp::socket socket) : socket(std::move(socket)), deadline(this->socket.get_executor()) {}

    void close() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        deadline.stop();
    }

    awaitable<bool> write(std::string text) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), useTuple);
        (void)n;
        co_return !ec;
    }

    // Reads and drops what comes until the client closes (or the deadline ends it).
    awaitable<void> waitForClose() {
        std::array<char, 512> scratch{};
        while (socket.is_open()) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), useTuple);
            (void)n;
            if (ec) {
                co_return;
            }
        }
    }

    tcp::socket socket;
    Deadline deadline;
    std::string input;
};

class TcpTestListener : public TestSocket {
public:
    enum class Kind { Echo, Sip };
    using Ptr = std::shared_ptr<TcpTestListener>;

    TcpTestListener(QosPeer::Impl& peer, std::uint64_t connection, Kind kind, std::uint16_t port, tcp::acceptor acceptor)
        : peer_(peer), connection_(connection), kind_(kind), port_(port), acceptor_(std::move(acceptor)),
          lifetime_(acceptor_.get_executor()) {}

    Kind kind() const { return kind_; }
    bool listening() const { return acceptor_.is_open(); }
    // One more request for the same port while it listens: one more connection.
    void expectOneMore() {
        ++pending_;
        lifetime_.set(peer_.options.testLifetime);
    }

    bool open() const override {
        if (acceptor_.is_open()) {
            return true;
        }
        return std::any_of(connections_.begin(), connections_.end(), [](const auto& weak) {
            const auto connection = weak.lock();
            return connection && connection->socket.is_open();
        });
    }

    void close() override {
        closeAcceptor();
        for (const auto& weak : connections_) {
            if (const auto connection = weak.lock()) {
                connection->close();
            }
        }
    }

    awaitable<void> run(Ptr self) {
        const auto executor = acceptor_.get_executor();
        lifetime_.set(peer_.options.testLifetime);
        spawn(executor, lifetime_.watch([self] { self->closeAcceptor(); }));
        while (pending_ > 0 && acceptor_.is_open()) {
            auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
            if (ec) {
                break;
            }
            --pending_;
            auto connection = std::make_shared<TestConnection>(std::move(socket));
            connection->deadline.set(peer_.options.testLifetime);
            spawn(executor, connection->deadline.watch([connection] { connection->close(); }));
            std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
            connections_.push_back(connection);
            if (kind_ == Kind::Sip) {
                spawn(executor, sipCall(self, connection));
            } else {
                spawn(executor, echo(self, connection));
            }
        }
        closeAcceptor();
    }

private:
    void closeAcceptor() {
        error_code ignored;
        acceptor_.close(ignored);
        lifetime_.stop();
    }

    Event event(EventKind kind) const {
        Event e;
        e.kind = kind;
        e.connection = connection_;
        e.port = port_;
        return e;
    }

    awaitable<void> echo(Ptr self, std::shared_ptr<TestConnection> connection) {
        (void)self;
        Event e = event(EventKind::Echo);
        LineRead read = co_await readLine(connection->socket, connection->input);
        if (!read.line) {
            e.detail = "no line: " + read.problem;
            peer_.record(e);
            connection->close();
            co_return;
        }
        e.line = *read.line;
        const auto [alteration, fault] = peer_.withKnobs(
            [](const Knobs& knobs) { return std::make_pair(knobs.echoAlteration, faultAt(knobs, Stage::Echo)); });
        const std::string reply = qp::alterEcho(alteration, *read.line);
        if (fault == LineFault::Stall) {
            e.detail = "stalled";
            peer_.record(e);
            co_await connection->waitForClose();
            connection->close();
            co_return;
        }
        if (fault == LineFault::CloseMidLine || fault == LineFault::Close) {
            e.answer = fault == LineFault::Close ? std::string() : reply.substr(0, reply.size() / 2);
            e.detail = fault == LineFault::Close ? "closed" : "closed mid-line";
            co_await connection->write(e.answer);
            peer_.record(e);
            connection->close();
            co_return;
        }
        if (co_await connection->write(reply + "\n")) {
            e.answer = reply;
        } else {
            e.detail = "write failed";
        }
        peer_.record(e);
        // Half-close and wait for the client's end, so the echo is never lost
        // to a reset.
        error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await connection->waitForClose();
        connection->close();
    }

    // Reads one SIP request: head lines up to the empty line, then its body,
    // which is dropped.
    awaitable<std::optional<qp::SipRequest>> readSipRequest(TestConnection& connection, std::string& problem) {
        std::vector<std::string> lines;
        while (true) {
            LineRead read = co_await readLine(connection.socket, connection.input);
            if (!read.line) {
                problem = read.problem;
                co_return std::nullopt;
            }
            if (qp::withoutCr(*read.line).empty()) {
                if (lines.empty()) {
                    continue;
                }
                break;
            }
            lines.push_back(*read.line);
            if (lines.size() > qp::maxSipHeadLines) {
                problem = "more than " + std::to_string(qp::maxSipHeadLines) + " header lines";
                co_return std::nullopt;
            }
        }
        auto request = qp::parseSipRequestHead(lines);
        if (!request) {
            problem = "not a SIP request: '" + lines.front() + "'";
            co_return std::nullopt;
        }
        if (connection.input.size() < request->contentLength) {
            auto [ec, n] = co_await asio::async_read(connection.socket, asio::dynamic_buffer(connection.input),
                                                     asio::transfer_at_least(request->contentLength - connection.input.size()),
                                                     useTuple);
            (void)n;
            if (ec) {
                problem = "body: " + ec.message();
                co_return std::nullopt;
            }
        }
        connection.input.erase(0, request->contentLength);
        co_return request;
    }

    static std::string head(const qp::SipRequest& request) {
        std::string text = request.method + " " + request.target + " " + request.protocol;
        for (const auto& [name, value] : request.headers) {
            text += "\n" + name + ": " + value;
        }
        return text;
    }

    awaitable<void> sipCall(Ptr self, std::shared_ptr<TestConnection> connection) {
        (void)self;
        using Behaviour = qp::SipBehaviour;
        const std::uint64_t ordinal = peer_.newSipCall();
        const Behaviour behaviour = peer_.withKnobs([&](const Knobs& knobs) {
            return knobs.sip.appliesTo(ordinal) ? knobs.sip : Behaviour{};
        });
        const std::string callText = "call " + std::to_string(ordinal);
        std::vector<std::string> sent;
        auto answer = [&](std::string_view status, const qp::SipRequest& request) -> awaitable<bool> {
            sent.emplace_back(status);
            co_return co_await connection->write(qp::sipResponse(status, request));
        };
        auto recordMessage = [&](const std::string& line, const std::string& detail) {
            Event e = event(EventKind::Sip);
            e.line = line;
            e.answer = joined(sent, "|");
            e.detail = detail.empty() ? callText : callText + ": " + detail;
            peer_.record(e);
            sent.clear();
        };
        auto finish = [&]() -> awaitable<void> {
            co_await connection->waitForClose();
            connection->close();
        };

        std::string problem;
        const auto invite = co_await readSipRequest(*connection, problem);
        if (!invite) {
            recordMessage("", problem);
            connection->close();
            co_return;
        }
        if (invite->method != "INVITE") {
            co_await answer(qp::sipBadRequest, *invite);
            recordMessage(head(*invite), "expected INVITE");
            co_await finish();
            co_return;
        }

        switch (behaviour.badAnswer) {
        case Behaviour::BadAnswer::WrongCase: co_await answer(qp::sipTryingWrongCase, *invite); break;
        case Behaviour::BadAnswer::Short: co_await answer(qp::sipTryingShort, *invite); break;
        case Behaviour::BadAnswer::RingingFirst:
            co_await answer(qp::sipRinging, *invite);
            co_await answer(qp::sipTrying, *invite);
            break;
        case Behaviour::BadAnswer::None: co_await answer(qp::sipTrying, *invite); break;
        }
        if (behaviour.badAnswer != Behaviour::BadAnswer::RingingFirst) {
            if (behaviour.refusal == Behaviour::Refusal::Invite) {
                co_await answer(qp::sipBusy, *invite);
                recordMessage(head(*invite), "refused");
                co_await finish();
                co_return;
            }
            if (behaviour.ringing == Behaviour::Ringing::Missing) {
                recordMessage(head(*invite), "no ringing");
                co_await finish();
                co_return;
            }
            if (behaviour.ringing == Behaviour::Ringing::Late) {
                asio::steady_timer pause(connection->socket.get_executor(), behaviour.ringingDelay);
                co_await pause.async_wait(useTuple);
            }
            co_await answer(qp::sipRinging, *invite);
        }
        recordMessage(head(*invite), "");

        const auto bye = co_await readSipRequest(*connection, problem);
        if (!bye) {
            recordMessage("", problem);
            connection->close();
            co_return;
        }
        if (bye->method != "BYE") {
            co_await answer(qp::sipBadRequest, *bye);
            recordMessage(head(*bye), "expected BYE");
        } else {
            co_await answer(behaviour.refusal == Behaviour::Refusal::Bye ? qp::sipBusy : qp::sipOk, *bye);
            recordMessage(head(*bye), "");
        }
        error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await finish();
    }

    QosPeer::Impl& peer_;
    const std::uint64_t connection_;
    const Kind kind_;
    const std::uint16_t port_;
    tcp::acceptor acceptor_;
    Deadline lifetime_;
    unsigned pending_ = 1;
    std::vector<std::weak_ptr<TestConnection>> connections_;
};

// ---- UDP test sockets: the UDP port test's echo and the VoIP call ----------

// A UDP socket that sends what it sends through the impairments of a test.
class DatagramSocket : public TestSocket {
public:
    using Ptr = std::shared_ptr<DatagramSocket>;

    DatagramSocket(QosPeer::Impl& peer, udp::socket socket)
        : peer_(peer), socket_(std::move(socket)), idle_(socket_.get_executor()) {}

    bool open() const override { return socket_.is_open(); }
    void close() override {
        error_code ignored;
        socket_.close(ignored);
        idle_.stop();
    }

protected:
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        udp::endpoint to;
        unsigned copies = 1;
    };
    using DatagramPtr = std::shared_ptr<Datagram>;

    // `leaving`: just before the send began.
    virtual void sentOne(const Datagram& datagram, Clock::time_point leaving) = 0;

    // Sends as planned: dropped, once or twice, held back until after the
    // next datagram (or until the hold ends), every copy `delay` late.
    awaitable<void> dispatch(Ptr self, DatagramPtr datagram, qp::DatagramPlan plan, std::chrono::milliseconds delay) {
        if (plan.copies == 0) {
            co_return;
        }
        datagram->copies = plan.copies;
        if (plan.holdBack) {
            if (held_) {
                co_await emit(self, std::exchange(held_, nullptr), delay);
            }
            held_ = datagram;
            spawn(socket_.get_executor(), releaseLater(self, ++holdGeneration_, delay));
            co_return;
        }
        co_await emit(self, datagram, delay);
        if (held_) {
            co_await emit(self, std::exchange(held_, nullptr), delay);
        }
    }

    awaitable<void> releaseHeld(Ptr self, std::chrono::milliseconds delay) {
        if (held_) {
            co_await emit(self, std::exchange(held_, nullptr), delay);
        }
    }

    QosPeer::Impl& peer_;
    udp::socket socket_;
    Deadline idle_;

private:
    awaitable<void> emit(Ptr self, DatagramPtr datagram, std::chrono::milliseconds delay) {
        if (delay.count() > 0) {
            spawn(socket_.get_executor(), emitLater(self, datagram, delay));
            co_return;
        }
        for (unsigned copy = 0; copy < datagram->copies && socket_.is_open(); ++copy) {
            const auto leaving = Clock::now();
            auto [ec, n] = co_await socket_.async_send_to(asio::buffer(datagram->bytes), datagram->to, useTuple);
            (void)n;
            if (ec) {
                co_return;
            }
            sentOne(*datagram, leaving);
        }
    }

    awaitable<void> emitLater(Ptr self, DatagramPtr datagram, std::chrono::milliseconds delay) {
        asio::steady_timer pause(socket_.get_executor(), delay);
        co_await pause.async_wait(useTuple);
        co_await emit(self, datagram, 0ms);
    }

    awaitable<void> releaseLater(Ptr self, std::uint64_t generation, std::chrono::milliseconds delay) {
        asio::steady_timer pause(socket_.get_executor(), peer_.options.reorderHold);
        co_await pause.async_wait(useTuple);
        if (generation == holdGeneration_ && held_) {
            co_await emit(self, std::exchange(held_, nullptr), delay);
        }
    }

    DatagramPtr held_;
    std::uint64_t holdGeneration_ = 0;
};

class UdpEcho : public DatagramSocket {
public:
    UdpEcho(QosPeer::Impl& peer, udp::socket socket, std::size_t recordIndex)
        : DatagramSocket(peer, std::move(socket)), recordIndex_(recordIndex) {}

    // Another "UDPTEST" for the same open port starts the count afresh.
    void restart(std::uint64_t announced) {
        received_ = 0;
        echoed_ = 0;
        peer_.updateUdpTest(recordIndex_, [&](QosPeer::UdpTestRecord& record) {
            record.announced = announced;
            record.received = 0;
            record.echoed = 0;
        });
        idle_.set(peer_.options.testLifetime);
    }

    std::pair<std::uint64_t, std::uint64_t> counts() const { return {received_, echoed_}; }

    awaitable<void> run(std::shared_ptr<UdpEcho> self) {
        idle_.set(peer_.options.testLifetime);
        spawn(socket_.get_executor(), idle_.watch([self] { self->close(); }));
        std::vector<std::uint8_t> buffer(qp::maxDatagramBytes);
        while (socket_.is_open()) {
            udp::endpoint sender;
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), sender, useTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || !socket_.is_open()) {
                    break;
                }
                continue;
            }
            idle_.set(peer_.options.testLifetime);
            const std::uint64_t index = received_++;
            peer_.updateUdpTest(recordIndex_, [&](QosPeer::UdpTestRecord& record) { record.received = received_; });
            const auto [plan, delay] = peer_.withKnobs([&](const Knobs& knobs) {
                return std::make_pair(qp::planDatagram(knobs.udpEcho, index), knobs.udpEcho.delayOf(index));
            });
            auto datagram = std::make_shared<Datagram>();
            datagram->bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            datagram->to = sender;
            co_await dispatch(self, datagram, plan, delay);
        }
    }

private:
    void sentOne(const Datagram&, Clock::time_point) override {
        ++echoed_;
        peer_.updateUdpTest(recordIndex_, [&](QosPeer::UdpTestRecord& record) { record.echoed = echoed_; });
    }

    const std::size_t recordIndex_;
    std::uint64_t received_ = 0;
    std::uint64_t echoed_ = 0;
};

class VoipCall : public DatagramSocket {
public:
    VoipCall(QosPeer::Impl& peer, udp::socket socket, std::uint64_t callNumber, qp::VoipParameters parameters,
             std::size_t recordIndex)
        : DatagramSocket(peer, std::move(socket)), callNumber_(callNumber), parameters_(std::move(parameters)),
          recordIndex_(recordIndex) {}

    // The two directions never share an SSRC: the server's is the client's
    // (the call number) with its bits inverted.
    static std::uint32_t serverSsrc(std::uint64_t callNumber) { return ~static_cast<std::uint32_t>(callNumber); }

    qp::RtpFigures figures() const {
        return qp::computeRtpFigures(arrivals_, parameters_.sampleRate, parameters_.bufferNs, 0);
    }

    std::chrono::milliseconds lifetime() const {
        return peer_.options.testLifetime +
               std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(parameters_.callDurationMs)));
    }

    awaitable<void> run(std::shared_ptr<VoipCall> self) {
        idle_.set(lifetime());
        spawn(socket_.get_executor(), idle_.watch([self] { self->close(); }));
        std::vector<std::uint8_t> buffer(qp::maxDatagramBytes);
        while (socket_.is_open()) {
            udp::endpoint sender;
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), sender, useTuple);
            const std::int64_t arrival = monotonicNs();
            if (ec) {
                if (ec == asio::error::operation_aborted || !socket_.is_open()) {
                    break;
                }
                continue;
            }
            if (client_ && sender != *client_) {
                continue;  // only the caller's own stream counts
            }
            const std::uint64_t index = received_++;
            const auto header = qp::parseRtpPacket(buffer.data(), n);
            if (!header) {
                ++malformed_;
            } else {
                if (!client_) {
                    client_ = sender;
                    spawn(socket_.get_executor(), stream(self));
                }
                const bool ignored = peer_.withKnobs([&](const Knobs& knobs) { return knobs.rtpIgnore.count(index) != 0; });
                if (!ignored) {
                    arrivals_.push_back(qp::RtpArrival{*header, arrival});
                }
            }
            idle_.set(lifetime());
            peer_.updateVoipCall(recordIndex_, [&](QosPeer::VoipCallRecord& record) {
                record.received = received_;
                record.malformed = malformed_;
                if (header && record.receivedHeaders.size() < QosPeer::VoipCallRecord::maxRecordedHeaders) {
                    record.receivedHeaders.push_back(*header);
                }
            });
        }
    }

    // Resumes once the datagrams that reached the socket before the call are taken in. The caller
    // sends its stream before it asks for the figures, but this one thread may read the request
    // first: what waits in the system's buffer, or has been read and waits for its turn of the
    // loop, would be left out of figures taken at once.
    awaitable<void> settle() {
        const auto executor = socket_.get_executor();
        // A bound, should the receive loop have ended with the socket still open.
        for (int turn = 0; turn < 4096; ++turn) {
            // One turn after the last datagram read: it is taken in before this resumes.
            co_await asio::post(executor, asio::use_awaitable);
            error_code ec;
            if (!socket_.is_open() || socket_.available(ec) == 0 || ec) {
                co_await asio::post(executor, asio::use_awaitable);
                co_return;
            }
        }
    }

private:
    // The server's stream, from the first packet of the caller on: one packet
    // per spacing on an absolute schedule, so the spacing does not drift.
    awaitable<void> stream(std::shared_ptr<VoipCall> self) {
        const std::uint64_t count = qp::voipPacketCount(parameters_.callDurationMs, parameters_.delayMs);
        const std::uint32_t step = qp::rtpTimestampStep(parameters_.sampleRate, parameters_.delayMs);
        const std::size_t payload =
            qp::rtpPayloadBytes(parameters_.sampleRate, parameters_.bitsPerSample, parameters_.delayMs);
        const auto spacing = std::chrono::nanoseconds(std::llround(parameters_.delayMs * 1e6));
        peer_.updateVoipCall(recordIndex_, [&](QosPeer::VoipCallRecord& record) { record.planned = count; });
        asio::steady_timer timer(socket_.get_executor());
        const auto start = Clock::now();
        std::chrono::milliseconds delay{0};
        for (std::uint64_t i = 0; i < count && socket_.is_open(); ++i) {
            timer.expires_at(start + spacing * static_cast<std::int64_t>(i));
            co_await timer.async_wait(useTuple);
            if (!socket_.is_open()) {
                break;
            }
            qp::RtpHeader header;
            header.marker = i == 0;
            header.payloadType = parameters_.payloadType;
            header.sequence = static_cast<std::uint16_t>(i);
            header.timestamp = static_cast<std::uint32_t>(i * step);
            header.ssrc = serverSsrc(callNumber_);
            auto datagram = std::make_shared<Datagram>();
            datagram->bytes = qp::buildRtpPacket(header, payload);
            datagram->to = *client_;
            qp::DatagramPlan plan;
            std::tie(plan, delay) = peer_.withKnobs([&](const Knobs& knobs) {
                return std::make_pair(qp::planDatagram(knobs.rtpStream, i), knobs.rtpStream.delayOf(i));
            });
            co_await dispatch(self, datagram, plan, delay);
            idle_.set(lifetime());
        }
        co_await releaseHeld(self, delay);
    }

    void sentOne(const Datagram& datagram, Clock::time_point leaving) override {
        ++sent_;
        const auto sentNs = std::chrono::duration_cast<std::chrono::nanoseconds>(leaving.time_since_epoch()).count();
        const auto header = qp::parseRtpPacket(datagram.bytes.data(), datagram.bytes.size());
        peer_.updateVoipCall(recordIndex_, [&](QosPeer::VoipCallRecord& record) {
            record.sent = sent_;
            if (header && record.sentPackets.size() < QosPeer::VoipCallRecord::maxRecordedHeaders) {
                record.sentPackets.push_back({*header, sentNs});
            }
        });
    }

    const std::uint64_t callNumber_;
    const qp::VoipParameters parameters_;
    const std::size_t recordIndex_;
    std::optional<udp::endpoint> client_;
    std::vector<qp::RtpArrival> arrivals_;
    std::uint64_t received_ = 0;
    std::uint64_t malformed_ = 0;
    std::uint64_t sent_ = 0;
};

// ---- The control connection ---------------------------------------------------

template <typename Stream>
class ControlSession : public SessionBase {
public:
    using Ptr = std::shared_ptr<ControlSession>;
    static constexpr bool usesTls = !std::is_same_v<Stream, tcp::socket>;

    ControlSession(QosPeer::Impl& peer, Stream stream, std::uint64_t number)
        : peer_(peer), stream_(std::move(stream)), number_(number), deadline_(stream_.get_executor()),
          writeSignal_(stream_.get_executor()) {}

    awaitable<void> serve(Ptr self) {
        const auto executor = stream_.get_executor();
        deadline_.set(peer_.options.openingTimeout);
        spawn(executor, deadline_.watch([self] { self->close("time limit passed"); }));

        error_code ec;
        const auto remote = lowestLayer(stream_).remote_endpoint(ec);
        localAddress_ = lowestLayer(stream_).local_endpoint(ec).address();
        if constexpr (usesTls) {
            auto [handshake] = co_await stream_.async_handshake(asio::ssl::stream_base::server, useTuple);
            if (handshake) {
                Event e = event(EventKind::Error);
                e.detail = "TLS handshake: " + handshake.message();
                peer_.record(e);
                close("TLS handshake failed");
                co_return;
            }
        }
        Event connected = event(EventKind::Connected);
        connected.line = remote.address().to_string();
        if constexpr (usesTls) {
            // What the client sent as server name indication, for tests of it.
            const char* serverName = SSL_get_servername(stream_.native_handle(), TLSEXT_NAMETYPE_host_name);
            connected.detail = serverName != nullptr ? std::string("server name: ") + serverName : "no server name";
        }
        peer_.record(connected);

        if (!co_await openingLine(qp::greetingLine1, Stage::Greeting) ||
            !co_await openingLine(qp::greetingLine2, std::nullopt)) {
            co_return;
        }
        LineRead token = co_await readLine(stream_, input_);
        if (!token.line) {
            close("no token line: " + token.problem);
            co_return;
        }
        const std::string tokenLine(qp::withoutCr(*token.line));
        const bool accepted = peer_.withKnobs([&](const Knobs& knobs) {
            if (knobs.refuseToken) {
                return false;
            }
            return knobs.expectedToken ? tokenLine == *knobs.expectedToken : qp::tokenLineWellFormed(tokenLine);
        });
        Event tokenEvent = event(EventKind::Token);
        tokenEvent.line = *token.line;
        tokenEvent.answer = std::string(accepted ? qp::okText : qp::errorText);
        peer_.record(tokenEvent);
        if (!co_await openingLine(accepted ? qp::okText : qp::errorText, Stage::TokenAnswer)) {
            co_return;
        }
        if (!accepted) {
            close("token refused");
            co_return;
        }
        if (!co_await openingLine(qp::acceptLine, Stage::AcceptLine)) {
            co_return;
        }

        connTimeout_ = peer_.options.defaultConnTimeout;
        deadline_.set(connTimeout_);
        spawn(executor, writer(self));
        while (!closed_) {
            LineRead read = co_await readLine(stream_, input_);
            if (!read.line) {
                close(read.problem);
                break;
            }
            deadline_.set(connTimeout_);
            handleLine(self, *read.line);
        }
    }

    void shutdown() override { close("peer stopped"); }

private:
    struct Outgoing {
        std::string line;
        Stage stage;
        std::optional<std::string> id;  // set for the answer to a tagged request
    };

    Event event(EventKind kind) const {
        Event e;
        e.kind = kind;
        e.connection = number_;
        return e;
    }

    void close(const std::string& why) {
        if (closed_) {
            return;
        }
        closed_ = true;
        error_code ignored;
        lowestLayer(stream_).shutdown(tcp::socket::shutdown_both, ignored);
        lowestLayer(stream_).close(ignored);
        deadline_.stop();
        writeSignal_.cancel();
        for (const auto& socket : testSockets_) {
            socket->close();
        }
        Event e = event(EventKind::Closed);
        e.detail = why;
        peer_.record(e);
    }

    awaitable<bool> writeRaw(std::string bytes) {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), useTuple);
        (void)n;
        co_return !ec;
    }

    // A line of the opening exchange, with the line fault of its stage. False:
    // the session is over (closed, or stalled until the client left).
    awaitable<bool> openingLine(std::string_view text, std::optional<Stage> stage) {
        const LineFault fault =
            stage ? peer_.withKnobs([&](const Knobs& knobs) { return faultAt(knobs, *stage); }) : LineFault::None;
        if (fault == LineFault::Stall) {
            deadline_.set(peer_.options.defaultConnTimeout);
            while (!closed_) {
                LineRead read = co_await readLine(stream_, input_);
                if (!read.line) {
                    break;
                }
            }
            close("stalled");
            co_return false;
        }
        if (fault == LineFault::CloseMidLine) {
            co_await writeRaw(std::string(text.substr(0, text.size() / 2)));
            close("closed mid-line");
            co_return false;
        }
        if (fault == LineFault::Close) {
            close("closed");
            co_return false;
        }
        if (!co_await writeRaw(std::string(text) + "\n")) {
            close("write failed");
            co_return false;
        }
        co_return true;
    }

    void enqueue(Outgoing outgoing) {
        outbox_.push_back(std::move(outgoing));
        writeSignal_.cancel();
    }

    // The one writer after the opening exchange: answers go out whole, one at
    // a time, in the order they became ready.
    awaitable<void> writer(Ptr self) {
        (void)self;
        while (!closed_) {
            if (outbox_.empty()) {
                writeSignal_.expires_at(Clock::time_point::max());
                co_await writeSignal_.async_wait(useTuple);
                continue;
            }
            Outgoing item = std::move(outbox_.front());
            outbox_.pop_front();
            if (stalled_) {
                continue;
            }
            const LineFault fault = peer_.withKnobs([&](const Knobs& knobs) { return faultAt(knobs, item.stage); });
            if (fault == LineFault::Stall) {
                stalled_ = true;
                Event e = event(EventKind::Error);
                e.id = item.id.value_or("");
                e.detail = "stalled: '" + item.line + "' not sent, nor anything after it";
                peer_.record(e);
                continue;
            }
            if (fault == LineFault::CloseMidLine) {
                const std::string half = item.line.substr(0, item.line.size() / 2);
                co_await writeRaw(half);
                Event e = event(EventKind::Answer);
                e.id = item.id.value_or("");
                e.answer = half;
                e.detail = "closed mid-line";
                peer_.record(e);
                close("closed mid-line");
                co_return;
            }
            if (fault == LineFault::Close) {
                Event e = event(EventKind::Answer);
                e.id = item.id.value_or("");
                e.detail = "closed";
                peer_.record(e);
                close("closed");
                co_return;
            }
            if (!co_await writeRaw(item.line + "\n")) {
                close("write failed");
                co_return;
            }
            if (item.id) {
                Event e = event(EventKind::Answer);
                e.id = *item.id;
                e.answer = item.line;
                peer_.record(e);
            }
        }
    }

    void handleLine(const Ptr& self, const std::string& line) {
        const std::string_view text = qp::withoutCr(line);
        if (text == qp::quitLine) {
            close("client quit");
            return;
        }
        if (text.substr(0, qp::connTimeoutPrefix.size()) == qp::connTimeoutPrefix) {
            const auto timeout = qp::parseConnTimeout(text);
            if (timeout && timeout->count() > 0) {
                connTimeout_ = *timeout;
                deadline_.set(connTimeout_);
            }
            Event e = event(EventKind::ConnTimeout);
            e.line = line;
            e.answer = std::string(timeout ? qp::okText : qp::errorText);
            peer_.record(e);
            enqueue(Outgoing{e.answer, Stage::TimeoutAnswer, std::nullopt});
            return;
        }
        auto request = qp::splitRequestId(text);
        if (!request) {
            Event e = event(EventKind::Error);
            e.line = line;
            e.detail = "no request id";
            peer_.record(e);
            enqueue(Outgoing{std::string(qp::errorText), Stage::Answer, std::nullopt});
            return;
        }
        const std::uint64_t ordinal = peer_.nextOrdinal(request->id);
        Event e = event(EventKind::Request);
        e.id = request->id;
        e.line = line;
        peer_.record(e);
        spawn(stream_.get_executor(), handleRequest(self, std::move(*request), ordinal));
    }

    awaitable<void> handleRequest(Ptr self, qp::TaggedRequest request, std::uint64_t ordinal) {
        (void)self;
        const qp::Command command = qp::parseCommand(request.command);
        struct Decision {
            bool never = false;
            bool refused = false;
            std::chrono::milliseconds delay{0};
        };
        const Decision decision = peer_.withKnobs([&](const Knobs& knobs) {
            Decision d;
            auto matches = [&](const qp::RequestSelector& selector) { return selector.matches(request.id, ordinal); };
            d.never = std::any_of(knobs.neverAnswer.begin(), knobs.neverAnswer.end(), matches);
            d.refused = std::any_of(knobs.refuse.begin(), knobs.refuse.end(), matches) ||
                        knobs.refuseCommands.count(command.kind) != 0;
            for (const auto& [selector, delay] : knobs.answerDelays) {
                if (matches(selector)) {
                    d.delay = delay;
                    break;
                }
            }
            return d;
        });
        if (decision.never) {
            co_return;
        }
        std::string text(qp::errorText);
        if (!decision.refused) {
            if (command.kind == qp::CommandKind::Unknown || !command.problem.empty()) {
                Event e = event(EventKind::Error);
                e.id = request.id;
                e.line = request.command;
                e.detail = command.kind == qp::CommandKind::Unknown ? "unknown command" : command.problem;
                peer_.record(e);
            } else {
                if (command.kind == qp::CommandKind::VoipResult) {
                    if (const auto it = calls_.find(command.callNumber); it != calls_.end()) {
                        const auto call = it->second.first;
                        co_await call->settle();
                    }
                }
                text = perform(command, request.id);
            }
        }
        if (decision.delay.count() > 0) {
            asio::steady_timer pause(stream_.get_executor(), decision.delay);
            co_await pause.async_wait(useTuple);
        }
        if (!closed_) {
            enqueue(Outgoing{qp::taggedAnswer(text, request.id), Stage::Answer, request.id});
        }
    }

    std::string perform(const qp::Command& command, const std::string& id) {
        switch (command.kind) {
        case qp::CommandKind::TcpTestOut:
        case qp::CommandKind::NtpTest: return openListener(TcpTestListener::Kind::Echo, command.port, id);
        case qp::CommandKind::SipTest: return openListener(TcpTestListener::Kind::Sip, command.port, id);
        case qp::CommandKind::UdpTestOut: return openUdpTest(command.port, command.count, id);
        case qp::CommandKind::UdpResultOut: return udpResult(command.port, id);
        case qp::CommandKind::VoipTest: return openCall(command.voip, id);
        case qp::CommandKind::VoipResult: return callResult(command.callNumber, id);
        case qp::CommandKind::Unknown: break;
        }
        return std::string(qp::errorText);
    }

    std::string refuse(const std::string& id, std::uint16_t port, std::string detail) {
        Event e = event(EventKind::Error);
        e.id = id;
        e.port = port;
        e.detail = std::move(detail);
        peer_.record(e);
        return std::string(qp::errorText);
    }

    bool roomForAnotherSocket() {
        std::erase_if(testSockets_, [](const auto& socket) { return !socket->open(); });
        return testSockets_.size() < maxTestSocketsPerConnection;
    }

    std::string openListener(TcpTestListener::Kind kind, std::uint16_t port, const std::string& id) {
        if (const auto it = listeners_.find(port);
            it != listeners_.end() && it->second->kind() == kind && it->second->listening()) {
            it->second->expectOneMore();
            return std::string(qp::okText);
        }
        if (!roomForAnotherSocket()) {
            return refuse(id, port, "too many test sockets open");
        }
        error_code ec;
        tcp::acceptor acceptor(stream_.get_executor());
        const tcp::endpoint endpoint(localAddress_, port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        }
        if (!ec) {
            acceptor.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            return refuse(id, port, "TCP port " + std::to_string(port) + ": " + ec.message());
        }
        auto listener = std::make_shared<TcpTestListener>(peer_, number_, kind, port, std::move(acceptor));
        listeners_[port] = listener;
        testSockets_.push_back(listener);
        spawn(stream_.get_executor(), listener->run(listener));
        return std::string(qp::okText);
    }

    std::optional<udp::socket> bindUdp(std::uint16_t port, const std::string& id, std::string& failure) {
        error_code ec;
        udp::socket socket(stream_.get_executor());
        const udp::endpoint endpoint(localAddress_, port);
        socket.open(endpoint.protocol(), ec);
        if (!ec) {
            socket.bind(endpoint, ec);
        }
        if (ec) {
            failure = refuse(id, port, "UDP port " + std::to_string(port) + ": " + ec.message());
            return std::nullopt;
        }
        return socket;
    }

    std::string openUdpTest(std::uint16_t port, std::uint64_t announced, const std::string& id) {
        if (const auto it = udpTests_.find(port); it != udpTests_.end() && it->second->open()) {
            it->second->restart(announced);
            return std::string(qp::okText);
        }
        if (!roomForAnotherSocket()) {
            return refuse(id, port, "too many test sockets open");
        }
        std::string failure;
        auto socket = bindUdp(port, id, failure);
        if (!socket) {
            return failure;
        }
        const std::size_t record = peer_.addUdpTest(QosPeer::UdpTestRecord{number_, port, announced, 0, 0});
        auto echo = std::make_shared<UdpEcho>(peer_, std::move(*socket), record);
        udpTests_[port] = echo;
        testSockets_.push_back(echo);
        spawn(stream_.get_executor(), echo->run(echo));
        return std::string(qp::okText);
    }

    std::string udpResult(std::uint16_t port, const std::string& id) {
        const auto it = udpTests_.find(port);
        if (it == udpTests_.end()) {
            return refuse(id, port, "no UDP test on port " + std::to_string(port));
        }
        const auto [received, echoed] = it->second->counts();
        Event e = event(EventKind::UdpResult);
        e.id = id;
        e.port = port;
        e.detail = "received=" + std::to_string(received) + " echoed=" + std::to_string(echoed);
        e.answer = qp::udpResultText(received, echoed);
        peer_.record(e);
        return e.answer;
    }

    std::string openCall(const qp::VoipParameters& parameters, const std::string& id) {
        if (!roomForAnotherSocket()) {
            return refuse(id, parameters.port, "too many test sockets open");
        }
        std::string failure;
        auto socket = bindUdp(parameters.port, id, failure);
        if (!socket) {
            return failure;
        }
        const std::uint64_t callNumber = peer_.newCallNumber();
        QosPeer::VoipCallRecord record;
        record.connection = number_;
        record.callNumber = callNumber;
        record.parameters = parameters;
        record.serverSsrc = VoipCall::serverSsrc(callNumber);
        const std::size_t index = peer_.addVoipCall(record);
        auto call = std::make_shared<VoipCall>(peer_, std::move(*socket), callNumber, parameters, index);
        calls_[callNumber] = std::make_pair(call, index);
        testSockets_.push_back(call);
        spawn(stream_.get_executor(), call->run(call));
        return std::string(qp::okText) + " " + std::to_string(callNumber);
    }

    std::string callResult(std::uint64_t callNumber, const std::string& id) {
        const auto it = calls_.find(callNumber);
        if (it == calls_.end()) {
            return refuse(id, 0, "no call " + std::to_string(callNumber) + " on this connection");
        }
        const auto& [call, index] = it->second;
        const qp::RtpFigures figures = call->figures();
        peer_.updateVoipCall(index, [&](QosPeer::VoipCallRecord& record) { record.reported = figures; });
        Event e = event(EventKind::VoipResult);
        e.id = std::to_string(callNumber);
        e.answer = qp::voipResultText(figures);
        peer_.record(e);
        return e.answer;
    }

    QosPeer::Impl& peer_;
    Stream stream_;
    const std::uint64_t number_;
    Deadline deadline_;
    asio::steady_timer writeSignal_;
    asio::ip::address localAddress_;
    std::string input_;
    std::deque<Outgoing> outbox_;
    std::chrono::milliseconds connTimeout_{0};
    bool closed_ = false;
    bool stalled_ = false;
    std::vector<std::shared_ptr<TestSocket>> testSockets_;
    std::map<std::uint16_t, std::shared_ptr<TcpTestListener>> listeners_;
    std::map<std::uint16_t, std::shared_ptr<UdpEcho>> udpTests_;
    std::map<std::uint64_t, std::pair<std::shared_ptr<VoipCall>, std::size_t>> calls_;
};

}  // namespace

// ---- Impl ---------------------------------------------------------------------

QosPeer::Impl::Impl(Options opts) : options(std::move(opts)), knobs(options.knobs) {
    error_code ec;
    const auto address = asio::ip::make_address(options.listenAddress, ec);
    if (ec || !address.is_loopback()) {
        throw std::invalid_argument("the QoS peer listens on loopback addresses only, not '" + options.listenAddress +
                                    "'");
    }
    if (options.tls) {
        ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        ssl->use_certificate_chain_file(options.tls->certificateFile);
        ssl->use_private_key_file(options.tls->privateKeyFile, asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(address, options.port);
    listenTcp(acceptor, endpoint);
    port = acceptor.local_endpoint().port();
    spawn(io.get_executor(), acceptLoop());
    thread = std::thread([this] { io.run(); });
}

QosPeer::Impl::~Impl() { stop(); }

void QosPeer::Impl::stop() {
    if (!stopped.exchange(true)) {
        // Close on the I/O thread, so clients see their connections end, then
        // leave whatever is still suspended to the destructor.
        asio::post(io, [this] {
            error_code ignored;
            acceptor.close(ignored);
            for (const auto& weak : sessions) {
                if (const auto session = weak.lock()) {
                    session->shutdown();
                }
            }
            io.stop();
        });
    }
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

awaitable<void> QosPeer::Impl::acceptLoop() {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(useTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                co_return;
            }
            asio::steady_timer pause(io, 50ms);  // out of descriptors, say: do not spin
            co_await pause.async_wait(useTuple);
            continue;
        }
        const std::uint64_t number = newConnection();
        if (ssl) {
            using TlsSession = ControlSession<asio::ssl::stream<tcp::socket>>;
            auto session = std::make_shared<TlsSession>(*this, asio::ssl::stream<tcp::socket>(std::move(socket), *ssl),
                                                        number);
            remember(session);
            spawn(io.get_executor(), session->serve(session));
        } else {
            using PlainSession = ControlSession<tcp::socket>;
            auto session = std::make_shared<PlainSession>(*this, std::move(socket), number);
            remember(session);
            spawn(io.get_executor(), session->serve(session));
        }
    }
}

void QosPeer::Impl::record(Event event) {
    std::function<void(const Event&)> observe;
    {
        std::lock_guard lock(mutex);
        event.time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        events.push_back(event);
        observe = observer;
    }
    changed.notify_all();
    if (observe) {
        observe(event);
    }
}

// ---- QosPeer --------------------------------------------------------------------

QosPeer::QosPeer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
QosPeer::QosPeer() : QosPeer(Options{}) {}
QosPeer::~QosPeer() = default;

void QosPeer::stop() { impl_->stop(); }
std::uint16_t QosPeer::port() const { return impl_->port; }
const std::string& QosPeer::listenAddress() const { return impl_->options.listenAddress; }
bool QosPeer::tls() const { return impl_->options.tls.has_value(); }

QosPeer::Knobs QosPeer::knobs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->knobs;
}

void QosPeer::setKnobs(Knobs knobs) {
    std::lock_guard lock(impl_->mutex);
    impl_->knobs = std::move(knobs);
}

void QosPeer::updateKnobs(const std::function<void(Knobs&)>& change) {
    std::lock_guard lock(impl_->mutex);
    change(impl_->knobs);
}

std::vector<QosPeer::Event> QosPeer::events() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->events;
}

std::vector<QosPeer::Event> QosPeer::events(EventKind kind) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Event> result;
    std::copy_if(impl_->events.begin(), impl_->events.end(), std::back_inserter(result),
                 [&](const Event& event) { return event.kind == kind; });
    return result;
}

bool QosPeer::waitForEvents(EventKind kind, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, scaled(timeout), [&] {
        return static_cast<std::size_t>(std::count_if(impl_->events.begin(), impl_->events.end(),
                                                      [&](const Event& event) { return event.kind == kind; })) >= count;
    });
}

void QosPeer::clearEvents() {
    std::lock_guard lock(impl_->mutex);
    impl_->events.clear();
}

std::vector<QosPeer::UdpTestRecord> QosPeer::udpTests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->udpTests;
}

std::vector<QosPeer::VoipCallRecord> QosPeer::voipCalls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->voipCalls;
}

void QosPeer::setObserver(std::function<void(const Event&)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

std::string QosPeer::eventKindName(EventKind kind) {
    switch (kind) {
    case EventKind::Connected: return "connected";
    case EventKind::Token: return "token";
    case EventKind::ConnTimeout: return "conn-timeout";
    case EventKind::Request: return "request";
    case EventKind::Answer: return "answer";
    case EventKind::Echo: return "echo";
    case EventKind::UdpResult: return "udp-result";
    case EventKind::Sip: return "sip";
    case EventKind::VoipResult: return "voip-result";
    case EventKind::Closed: return "closed";
    case EventKind::Error: return "error";
    }
    return "error";
}

std::string QosPeer::stageName(Stage stage) {
    switch (stage) {
    case Stage::Greeting: return "greeting";
    case Stage::TokenAnswer: return "token-answer";
    case Stage::AcceptLine: return "accept-line";
    case Stage::TimeoutAnswer: return "timeout-answer";
    case Stage::Answer: return "answer";
    case Stage::Echo: return "echo";
    }
    return "answer";
}

std::optional<QosPeer::Stage> QosPeer::stageFromName(std::string_view name) {
    for (auto stage : {Stage::Greeting, Stage::TokenAnswer, Stage::AcceptLine, Stage::TimeoutAnswer, Stage::Answer,
                       Stage::Echo}) {
        if (stageName(stage) == name) {
            return stage;
        }
    }
    return std::nullopt;
}

std::string QosPeer::eventJson(const Event& event) {
    const nlohmann::ordered_json json = {{"time_ms", event.time.count()},
                                         {"event", eventKindName(event.kind)},
                                         {"connection", event.connection},
                                         {"id", event.id},
                                         {"port", event.port},
                                         {"line", event.line},
                                         {"answer", event.answer},
                                         {"detail", event.detail}};
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tervane::testing
