#include "peers/MeasurementPeer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <system_error>
#include <thread>

#include "MeasurementPeerStreams.h"
#include "PingEcho.h"
#include "peers/ListenFailure.h"
#include "platform_text/Hex.h"
#include "runtime/Runtime.h"
#include "runtime/StampedDatagram.h"
#include "runtime/Time.h"
#include "shared/tokenhelper/ZeptToken.h"
#include "support/TimeFactor.h"
#include "zeptproto/zeptproto.pb.h"

namespace tervane::testing {

using namespace peer;
using Clock = std::chrono::steady_clock;
using Fault = MeasurementPeer::Fault;
using Request = MeasurementPeer::Request;
using Transport = MeasurementPeer::Transport;
using shared::tokenhelper::ZeptToken;

namespace {

const std::vector<std::pair<Transport, std::string>> transportNames = {
    {Transport::Tcp, "tcp"}, {Transport::Tls, "tls"}, {Transport::Ws, "ws"}, {Transport::Wss, "wss"}};
const std::vector<std::pair<Request, std::string>> requestNames = {
    {Request::Init, "init"},
    {Request::DownlinkPretest, "downlink-pretest"},
    {Request::DownlinkTest, "downlink-test"},
    {Request::UplinkPretest, "uplink-pretest"},
    {Request::UplinkTest, "uplink-test"},
    {Request::RttTcp, "rtt-tcp"},
    {Request::Quit, "quit"},
    {Request::RttUdp, "rtt-udp"}};
const std::vector<std::pair<Fault, std::string>> faultNames = {
    {Fault::None, "none"},
    {Fault::CloseInLength, "close-in-length"},
    {Fault::CloseInMessage, "close-in-message"},
    {Fault::CloseInChunk, "close-in-chunk"},
    {Fault::CloseBeforeFlag, "close-before-flag"},
    {Fault::EmptyMessage, "empty-message"},
    {Fault::LongChunk, "long-chunk"},
    {Fault::ShortChunk, "short-chunk"},
    {Fault::EmptyChunk, "empty-chunk"},
    {Fault::WsClose, "ws-close"},
    {Fault::WsPing, "ws-ping"},
    {Fault::WsText, "ws-text"},
    {Fault::WrongMessage, "wrong-message"},
    {Fault::ErrorAnswer, "error-answer"},
    {Fault::Stall, "stall"},
    {Fault::Duplicate, "duplicate"},
    {Fault::AnswerAhead, "answer-ahead"},
    {Fault::AlteredPayload, "altered-payload"},
    {Fault::Overclaim, "overclaim"},
    {Fault::Backwards, "backwards"},
    {Fault::PortOverflow, "port-overflow"},
    {Fault::WsCloseOpen, "ws-close-open"},
    {Fault::WsMasked, "ws-masked"},
    {Fault::WsReservedBits, "ws-reserved-bits"},
    {Fault::WsHugeLength, "ws-huge-length"},
    {Fault::WsBadUtf8, "ws-bad-utf8"}};

// The frame of a hostile WebSocket fault, as it goes on the wire (below any TLS).
Bytes hostileFrame(Fault fault) {
    switch (fault) {
        case Fault::WsCloseOpen:
            return {0x88, 0x02, 0x03, 0xE8};  // close 1000
        case Fault::WsMasked:
            return {0x82, 0x84, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04};
        case Fault::WsReservedBits:
            return {0xC2, 0x01, 0x00};  // RSV1 without an extension that gives it a meaning
        case Fault::WsHugeLength:
            return {0x82, 0x7F, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        case Fault::WsBadUtf8:
            return {0x81, 0x02, 0xC3, 0x28};
        default:
            return {};
    }
}

bool isHostileFrame(Fault fault) { return !hostileFrame(fault).empty(); }

template <class E>
std::string nameOf(const std::vector<std::pair<E, std::string>>& table, E value) {
    for (const auto& [v, name] : table) {
        if (v == value) {
            return name;
        }
    }
    return "?";
}
template <class E>
std::optional<E> valueOf(const std::vector<std::pair<E, std::string>>& table, const std::string& name) {
    for (const auto& [v, n] : table) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

std::string endpointText(const asio::ip::udp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

Bytes encode(const zeptproto::Msg& msg) {
    Bytes bytes(msg.ByteSizeLong());
    msg.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

zeptproto::Msg genericResponse(zeptproto::StatusCode code, const std::string& description) {
    zeptproto::Msg msg;
    auto* answer = msg.mutable_generic_response();
    answer->set_status_code(code);
    answer->set_description(description);
    return msg;
}

const char* errorReason(const error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == websocket::error::closed) {
        return "closed by client";
    }
    return nullptr;
}

}  // namespace

struct MeasurementPeer::Impl {
    explicit Impl(Options opts) : options(std::move(opts)), knobs(options.knobs), runtime(options.threads) {}

    Options options;
    mutable std::mutex mutex;
    mutable std::condition_variable recordsChanged;
    Knobs knobs;
    std::vector<nlohmann::json> records;
    std::function<void(const nlohmann::json&)> observer;
    std::atomic<std::uint64_t> nextConnection{0};

    // Declared before the runtime: the connections' coroutines, which the runtime's io_context
    // destroys last, still hold TLS streams made from it and read the random data.
    std::optional<asio::ssl::context> tlsContext;
    // Random payload of the downlink: 64 chunks, sent again and again; one buffer per chunk
    // size announced (under `mutex`).
    std::map<std::uint32_t, std::shared_ptr<const Bytes>> randomData;
    runtime::Runtime runtime;
    std::optional<tcp::acceptor> acceptor;
    // The UDP port's socket: a plain descriptor, so that no reactor is woken by its datagrams.
    int udp = -1;
    std::uint16_t tcpPort = 0;
    std::uint16_t udpPortNumber = 0;
    bool stopped = false;
    // Set by stop(): the PingEcho threads and the UDP thread, which no stopped runtime ends, end on it.
    std::atomic<bool> halted{false};
    std::atomic<int> echoes{0};

    // 64 chunks of `chunkSize`, as many as fit in 32 MiB for very large chunks, and at least one.
    // Each slot is a chunk's payload and a 0x00 after it: a downlink chunk that is not the last
    // goes out as one buffer, payload and flag together (see PeerStream::writeChunks).
    std::shared_ptr<const Bytes> randomFor(std::uint32_t chunkSize) {
        std::lock_guard lock(mutex);
        auto& slot = randomData[chunkSize];
        if (!slot) {
            std::mt19937_64 random(0x5eed ^ chunkSize);
            const std::size_t chunk = std::max<std::uint32_t>(chunkSize, 1);
            const std::size_t slots = std::clamp<std::size_t>((std::size_t(32) << 20) / chunk, 1, 64);
            auto bytes = std::make_shared<Bytes>(slots * chunk);
            for (auto& byte : *bytes) {
                byte = static_cast<std::uint8_t>(random());
            }
            for (std::size_t i = 1; i <= slots; ++i) {
                (*bytes)[i * chunk - 1] = 0x00;
            }
            slot = std::move(bytes);
        }
        return slot;
    }

    Knobs currentKnobs() const {
        std::lock_guard lock(mutex);
        return knobs;
    }

    enum class UdpAnswer { Send, Drop, Hold };
    // What the knobs say of one UDP ping's answer, without copying them.
    UdpAnswer udpAnswerFor(std::uint32_t identifier) const {
        std::lock_guard lock(mutex);
        if (knobs.udpDropAll || knobs.udpDrop.count(identifier) > 0) {
            return UdpAnswer::Drop;
        }
        return knobs.udpDelay.count(identifier) > 0 ? UdpAnswer::Hold : UdpAnswer::Send;
    }

    std::chrono::milliseconds currentUdpAnswerDelay() const {
        std::lock_guard lock(mutex);
        return knobs.udpAnswerDelay;
    }

    void record(nlohmann::json event) {
        std::function<void(const nlohmann::json&)> notify;
        {
            std::lock_guard lock(mutex);
            records.push_back(event);
            notify = observer;
        }
        recordsChanged.notify_all();
        if (notify) {
            notify(event);
        }
    }

    std::optional<FaultRule> faultFor(Request request, bool onData) {
        std::lock_guard lock(mutex);
        for (auto& rule : knobs.faults) {
            if (rule.request == request && rule.onData == onData && rule.fault != Fault::None &&
                (!rule.times || *rule.times > 0)) {
                if (rule.times) {
                    --*rule.times;
                }
                return rule;
            }
        }
        return std::nullopt;
    }

    // The token's check: signed with the secret (the client library's own token code, so that
    // the two can never sign differently), and a time within the freshness window. Tokens are
    // not remembered: every connection of a run presents the same one.
    std::string checkToken(const zeptproto::MeasurementInitRequest& init) const {
        if (currentKnobs().refuseToken) {
            return "refused";
        }
        if (!options.secret) {
            return "unchecked";
        }
        if (init.uuid().size() != 16) {
            return "invalid";
        }
        ZeptToken presented;
        std::copy(init.uuid().begin(), init.uuid().end(), presented.uuid.begin());
        presented.timestamp = ZeptToken::Timestamp{init.timestamp_s()};
        presented.hmac.assign(init.hmac().begin(), init.hmac().end());
        if (!presented.is_signed_with(*options.secret)) {
            return "invalid";
        }
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const long long age = now - static_cast<long long>(init.timestamp_s());
        if (age > options.tokenMaxAge.count() || -age > options.tokenMaxAge.count()) {
            return "expired";
        }
        return "accepted";
    }

    Task<void> acceptLoop();
    Task<void> serve(tcp::socket socket);
    // The UDP side's own thread (udpEcho), started last by the constructor and joined by stop().
    void udpEcho();
    std::thread udpThread;
};

namespace {

// One client connection: the server side of every exchange.
class Session {
public:
    Session(MeasurementPeer::Impl& peer, std::unique_ptr<PeerStream> stream, std::uint64_t id,
            std::optional<std::string> serverName)
        : peer_(peer),
          stream_(std::move(stream)),
          id_(id),
          serverName_(std::move(serverName)),
          chunkSize_(peer.options.chunkSize),
          random_(peer.randomFor(chunkSize_)) {}

    Task<void> run() {
        error_code ignored;
        stream_->socket().set_option(tcp::no_delay(true), ignored);
        const auto remote = stream_->socket().remote_endpoint(ignored);
        const auto local = stream_->socket().local_endpoint(ignored);
        remote_ = remote;
        local_ = local;
        nlohmann::json event = {{"event", "connection"},
                                {"connection", id_},
                                {"transport", MeasurementPeer::transportName(peer_.options.transport)},
                                {"client", endpointText(remote)},
                                {"server", endpointText(local)}};
        if (serverName_) {
            event["sni"] = *serverName_;
        }
        peer_.record(std::move(event));
        std::string reason = co_await loop();
        co_await stopNotifier();
        peer_.record({{"event", "close"}, {"connection", id_}, {"reason", reason}});
    }

private:
    enum class Step { Continue, Skip, End };

    // Plain functions for what the coroutines return: GCC 12 mishandles temporaries of a
    // conditional expression inside co_return and co_await.
    static std::optional<std::string> ended(Step step) {
        if (step == Step::End) {
            return std::string("fault");
        }
        return std::nullopt;
    }
    static std::string closeReason(const error_code& ec) {
        if (const char* reason = errorReason(ec)) {
            return reason;
        }
        return "read failed: " + ec.message();
    }
    std::string rttRefusal(std::uint32_t payloadSize) const {
        if (payloadSize == 0) {
            return "payload size must be at least one byte";
        }
        return "payload size exceeds the maximum of " + std::to_string(peer_.options.maxRttPayload) + " bytes";
    }

    Task<std::string> loop() {
        for (;;) {
            Bytes raw;
            const auto ec = co_await stream_->readMessage(raw);
            co_await stopNotifier();
            if (ec) {
                co_return closeReason(ec);
            }
            zeptproto::Msg msg;
            if (!msg.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
                peer_.record({{"event", "request"}, {"connection", id_}, {"request", "undecodable"}, {"bytes", raw.size()}});
                if (co_await send(genericResponse(zeptproto::ERROR, "failed to decode proto message"))) {
                    co_return "write failed";
                }
                continue;
            }
            std::optional<std::string> end;
            switch (msg.submsg_case()) {
                case zeptproto::Msg::kMeasurementInitRequest: end = co_await init(msg.measurement_init_request()); break;
                case zeptproto::Msg::kDownlinkPretestRequest:
                    end = co_await downlink(Request::DownlinkPretest, msg.downlink_pretest_request().count(), 0);
                    break;
                case zeptproto::Msg::kDownlinkTestRequest:
                    end = co_await downlink(Request::DownlinkTest, 0, msg.downlink_test_request().seconds());
                    break;
                case zeptproto::Msg::kUplinkPretestRequest: end = co_await uplinkPretest(msg.uplink_pretest_request().count()); break;
                case zeptproto::Msg::kUplinkTestRequest: end = co_await uplinkTest(msg.uplink_test_request().progress_update_ms()); break;
                case zeptproto::Msg::kRttTcpRequest: end = co_await rttTcp(msg.rtt_tcp_request().payload_size()); break;
                case zeptproto::Msg::kQuitRequest: end = co_await quit(); break;
                default: {
                    peer_.record({{"event", "request"}, {"connection", id_}, {"request", "other"},
                                  {"submsg", static_cast<int>(msg.submsg_case())}});
                    if (co_await send(genericResponse(zeptproto::NOT_IMPLEMENTED, "not implemented"))) {
                        end = "write failed";
                    }
                }
            }
            if (end) {
                co_return *end;
            }
        }
    }

    Task<error_code> send(const zeptproto::Msg& msg) {
        const Bytes bytes = encode(msg);
        co_return co_await stream_->writeMessage(bytes);
    }

    void recordRequest(Request request, nlohmann::json fields) {
        fields["event"] = "request";
        fields["connection"] = id_;
        fields["request"] = MeasurementPeer::requestName(request);
        peer_.record(std::move(fields));
    }

    void recordFault(Request request, const MeasurementPeer::FaultRule& rule) {
        peer_.record({{"event", "fault"},
                      {"connection", id_},
                      {"request", MeasurementPeer::requestName(request)},
                      {"on_data", rule.onData},
                      {"fault", MeasurementPeer::faultName(rule.fault)}});
    }

    // Stays put until the peer stops: neither reads nor writes.
    Task<Step> stall() {
        for (;;) {
            co_await runtime::sleep(std::chrono::hours(1));
        }
    }

    // The answer to `request`, or what a knob puts in its place. Skip: the exchange ends here;
    // End: the connection is finished.
    Task<Step> answer(Request request, const zeptproto::Msg& msg) {
        const auto rule = peer_.faultFor(request, false);
        if (!rule) {
            co_return (co_await send(msg)) ? Step::End : Step::Continue;
        }
        recordFault(request, *rule);
        if (isHostileFrame(rule->fault)) {
            co_return co_await hostile(rule->fault);
        }
        const Bytes bytes = encode(msg);
        Bytes framed = {static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())};
        framed.insert(framed.end(), bytes.begin(), bytes.end());
        switch (rule->fault) {
            case Fault::CloseInLength:
            case Fault::CloseInMessage: {
                // Byte streams: part of the framed message. WebSocket: part of a binary frame
                // (0x82, then the 7-bit length and the message).
                Bytes wire = framed;
                if (stream_->isWebSocket()) {
                    wire = {0x82, static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 125))};
                    wire.insert(wire.end(), bytes.begin(), bytes.end());
                }
                const std::size_t cut = rule->fault == Fault::CloseInLength ? 1 : std::max<std::size_t>(3, wire.size() / 2 + 1);
                co_await stream_->writeRaw(std::span(wire).first(std::min(cut, wire.size())));
                stream_->closeAbrupt();
                co_return Step::End;
            }
            case Fault::EmptyMessage:
                co_return (co_await stream_->writeMessage({})) ? Step::End : Step::Skip;
            case Fault::WsClose:
                co_await closeForFault();
                co_return Step::End;
            case Fault::WsPing:
                co_return (co_await stream_->sendControl(Control::Ping, {})) ? Step::End : Step::Skip;
            case Fault::WsText:
                co_return (co_await stream_->sendControl(Control::Text, textFrame())) ? Step::End : Step::Skip;
            case Fault::WrongMessage: {
                zeptproto::Msg wrong;
                wrong.mutable_quit_request();
                co_return (co_await send(wrong)) ? Step::End : Step::Skip;
            }
            case Fault::ErrorAnswer:
                co_return (co_await send(genericResponse(zeptproto::ERROR, rule->description))) ? Step::End : Step::Skip;
            case Fault::Stall:
                co_return co_await stall();
            case Fault::PortOverflow: {
                zeptproto::Msg forged = msg;
                if (forged.has_measurement_init_response()) {
                    auto* info = forged.mutable_measurement_init_response()->mutable_connection_info();
                    info->set_remote_port(70000);
                    info->set_server_port(70000 + info->server_port());
                }
                co_return (co_await send(forged)) ? Step::End : Step::Continue;
            }
            default:
                // Chunk faults have no meaning for an answer: it goes out as it is.
                co_return (co_await send(msg)) ? Step::End : Step::Continue;
        }
    }

    // The frame on the wire, then a stall: the client must end the connection by itself.
    Task<Step> hostile(Fault fault) {
        const Bytes frame = hostileFrame(fault);
        if (co_await stream_->writeRaw(frame)) {
            co_return Step::End;
        }
        co_return co_await stall();
    }

    // Valid UTF-8: a text frame that a WebSocket client takes as such.
    static std::span<const std::uint8_t> textFrame() {
        static constexpr char text[] = "not a protocol message";
        return {reinterpret_cast<const std::uint8_t*>(text), sizeof(text) - 1};
    }

    Task<void> closeForFault() {
        if (stream_->isWebSocket()) {
            co_await stream_->sendControl(Control::Close, {});
            stream_->closeAbrupt();
        } else {
            co_await stream_->closeGraceful();
        }
    }

    // What a knob puts in place of the first chunk of a transfer; nullopt: no fault.
    Task<std::optional<Step>> dataFault(Request request, std::span<const std::uint8_t> payload) {
        co_return co_await applyDataFault(request, peer_.faultFor(request, true), payload);
    }

    Task<std::optional<Step>> applyDataFault(Request request, std::optional<MeasurementPeer::FaultRule> rule,
                                             std::span<const std::uint8_t> payload) {
        if (!rule) {
            co_return std::nullopt;
        }
        recordFault(request, *rule);
        if (isHostileFrame(rule->fault)) {
            co_return co_await hostile(rule->fault);
        }
        Bytes chunk(payload.begin(), payload.end());
        chunk.push_back(0x00);
        const bool ws = stream_->isWebSocket();
        auto partial = [&](std::size_t bytes) -> Bytes {
            if (!ws) {
                return Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(bytes));
            }
            // A binary frame header announcing the whole chunk, then only `bytes` of it.
            Bytes wire = {0x82};
            if (chunk.size() < 126) {
                wire.push_back(static_cast<std::uint8_t>(chunk.size()));
            } else if (chunk.size() <= 0xFFFF) {
                wire.insert(wire.end(), {126, static_cast<std::uint8_t>(chunk.size() >> 8), static_cast<std::uint8_t>(chunk.size())});
            } else {
                wire.push_back(127);
                for (int shift = 56; shift >= 0; shift -= 8) {
                    wire.push_back(static_cast<std::uint8_t>(chunk.size() >> shift));
                }
            }
            wire.insert(wire.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(bytes));
            return wire;
        };
        switch (rule->fault) {
            case Fault::CloseInChunk:
                co_await stream_->writeRaw(partial(payload.size() / 2));
                stream_->closeAbrupt();
                co_return Step::End;
            case Fault::CloseBeforeFlag:
                co_await stream_->writeRaw(partial(payload.size()));
                stream_->closeAbrupt();
                co_return Step::End;
            case Fault::LongChunk:
                chunk.push_back(0x00);
                co_return (co_await stream_->writeWholeMessage(chunk)) ? Step::End : Step::Skip;
            case Fault::ShortChunk:
                chunk.pop_back();
                co_return (co_await stream_->writeWholeMessage(chunk)) ? Step::End : Step::Skip;
            case Fault::EmptyChunk:
                co_return (co_await stream_->writeWholeMessage({})) ? Step::End : Step::Skip;
            case Fault::EmptyMessage:
                co_return (co_await stream_->writeMessage({})) ? Step::End : Step::Skip;
            case Fault::WsClose:
                co_await closeForFault();
                co_return Step::End;
            case Fault::WsPing:
                co_return (co_await stream_->sendControl(Control::Ping, {})) ? Step::End : Step::Skip;
            case Fault::WsText:
                co_return (co_await stream_->sendControl(Control::Text, textFrame())) ? Step::End : Step::Skip;
            case Fault::Stall:
                co_return co_await stall();
            default:
                co_return std::nullopt;
        }
    }

    Task<std::optional<std::string>> init(const zeptproto::MeasurementInitRequest& request) {
        const std::string token = peer_.checkToken(request);
        peer_.record({{"event", "init"},
                      {"connection", id_},
                      {"protocol_version", request.protocol_version()},
                      {"timestamp_s", request.timestamp_s()},
                      {"uuid", tervane::platform::text::toHex(request.uuid())},
                      // The HMAC proves the client's key: only its length is recorded.
                      {"hmac_bytes", request.hmac().size()},
                      {"token", token}});
        if (token != "accepted" && token != "unchecked") {
            const Step step = co_await answer(Request::Init, genericResponse(zeptproto::INVALID_TOKEN, "invalid token"));
            co_return ended(step);
        }
        chunkSize_ = peer_.currentKnobs().chunkSize.value_or(peer_.options.chunkSize);
        random_ = peer_.randomFor(chunkSize_);
        zeptproto::Msg msg;
        auto* response = msg.mutable_measurement_init_response();
        response->set_chunksize(chunkSize_);
        response->set_max_rtt_payload_bytes(peer_.options.maxRttPayload);
        auto* info = response->mutable_connection_info();
        info->set_remote_ip(remote_.address().to_string());
        info->set_remote_port(remote_.port());
        info->set_server_ip(local_.address().to_string());
        info->set_server_port(local_.port());
        const Step step = co_await answer(Request::Init, msg);
        if (step == Step::Continue) {
            initialised_ = true;
        }
        co_return ended(step);
    }

    // Answers a test request that comes before a successful initialisation.
    Task<bool> refuseUninitialised() {
        if (initialised_) {
            co_return false;
        }
        co_await send(genericResponse(zeptproto::ERROR, "connection is not initialised"));
        co_return true;
    }

    std::size_t payloadSize() const { return chunkSize_ > 0 ? chunkSize_ - 1 : 0; }

    // The payload of slot `index`, followed in the bytes by the slot's 0x00.
    std::span<const std::uint8_t> payloadAt(std::size_t index) const {
        const Bytes& random = *random_;
        const std::size_t payload = payloadSize();
        const std::size_t slots = std::max<std::size_t>(1, random.size() / (payload + 1));
        const std::size_t offset = (index % slots) * (payload + 1);
        return std::span<const std::uint8_t>(random).subspan(std::min(offset, random.size()),
                                                             std::min(payload, random.size()));
    }

    // Downlink pretest (`count` chunks) and test (`seconds` of chunks, then a last one).
    Task<std::optional<std::string>> downlink(Request request, std::uint32_t count, std::uint32_t seconds) {
        recordRequest(request, request == Request::DownlinkPretest ? nlohmann::json{{"count", count}}
                                                                     : nlohmann::json{{"seconds", seconds}});
        if (co_await refuseUninitialised()) {
            co_return std::nullopt;
        }
        const Step step = co_await answer(request, genericResponse(zeptproto::OK, ""));
        if (step != Step::Continue) {
            co_return ended(step);
        }
        if (auto fault = co_await dataFault(request, payloadAt(0))) {
            co_return ended(*fault);
        }
        const auto knobs = peer_.currentKnobs();
        const auto rate = knobs.downlinkRateBps;
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(seconds) + knobs.downlinkOvertime;
        const std::size_t chunkBytes = payloadSize() + 1;
        // Large gather writes keep the syscalls few; pacing writes one chunk at a time.
        const std::size_t batch = rate ? 1 : std::max<std::size_t>(1, (1u << 20) / chunkBytes);
        std::uint64_t sent = 0;
        std::uint64_t chunks = 0;
        std::vector<std::span<const std::uint8_t>> payloads;
        bool last = false;
        while (!last) {
            payloads.clear();
            std::size_t n = batch;
            if (request == Request::DownlinkPretest) {
                n = std::min<std::uint64_t>(batch, count > chunks ? count - chunks : 1);
                last = chunks + n >= count;
            } else {
                last = Clock::now() >= end;
                if (last) {
                    n = 1;
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                payloads.push_back(payloadAt(chunks + i));
            }
            if (auto ec = co_await stream_->writeChunks(payloads, last ? 0xFF : 0x00, true)) {
                recordTransfer(request, chunks, sent, start, false);
                co_return "write failed: " + ec.message();
            }
            chunks += n;
            sent += n * chunkBytes;
            if (rate && *rate > 0) {
                const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(double(sent) * 8e9 / *rate));
                if (due > Clock::now()) {
                    co_await runtime::sleep_until(due);
                }
            }
        }
        recordTransfer(request, chunks, sent, start, true);
        co_return std::nullopt;
    }

    void recordTransfer(Request request, std::uint64_t chunks, std::uint64_t bytes, Clock::time_point start,
                        bool complete) {
        peer_.record({{"event", "transfer"},
                      {"connection", id_},
                      {"request", MeasurementPeer::requestName(request)},
                      {"chunks", chunks},
                      {"bytes", bytes},
                      {"duration_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()},
                      {"complete", complete}});
    }

    Task<std::optional<std::string>> uplinkPretest(std::uint32_t count) {
        recordRequest(Request::UplinkPretest, {{"count", count}});
        if (co_await refuseUninitialised()) {
            co_return std::nullopt;
        }
        const Step step = co_await answer(Request::UplinkPretest, genericResponse(zeptproto::OK, ""));
        if (step != Step::Continue) {
            co_return ended(step);
        }
        if (auto fault = peer_.faultFor(Request::UplinkPretest, true); fault && fault->fault == Fault::Stall) {
            recordFault(Request::UplinkPretest, *fault);
            co_await stall();
        }
        const auto start = Clock::now();
        std::uint64_t received = 0;
        std::uint64_t chunks = 0;
        std::uint8_t flag = 0;
        while (chunks < count && flag != 0xFF) {
            if (auto ec = co_await stream_->readChunk(payloadSize(), nullptr, flag, received)) {
                recordTransfer(Request::UplinkPretest, chunks, received, start, false);
                co_return "read failed: " + ec.message();
            }
            ++chunks;
        }
        recordTransfer(Request::UplinkPretest, chunks, received, start, flag == 0xFF && chunks == count);
        if (co_await send(genericResponse(zeptproto::OK, ""))) {
            co_return "write failed";
        }
        co_return std::nullopt;
    }

    Task<std::optional<std::string>> uplinkTest(std::uint32_t intervalMs) {
        recordRequest(Request::UplinkTest, {{"progress_update_ms", intervalMs}});
        if (co_await refuseUninitialised()) {
            co_return std::nullopt;
        }
        const Step step = co_await answer(Request::UplinkTest, genericResponse(zeptproto::OK, ""));
        if (step != Step::Continue) {
            co_return ended(step);
        }
        auto progress = std::make_shared<UplinkProgress>();
        if (auto fault = peer_.faultFor(Request::UplinkTest, true)) {
            recordFault(Request::UplinkTest, *fault);
            if (fault->fault == Fault::Stall) {
                co_await stall();
            }
            progress->figures = fault->fault;
        }
        progress->start = Clock::now();
        const bool silent = peer_.currentKnobs().uplinkNoNotifications;
        if (!silent) {
            startNotifier(progress, intervalMs, false);
        }
        std::uint64_t chunks = 0;
        std::uint8_t flag = 0;
        while (flag != 0xFF) {
            if (auto ec = co_await stream_->readChunk(payloadSize(), nullptr, flag, progress->bytes)) {
                recordTransfer(Request::UplinkTest, chunks, progress->bytes, progress->start, false);
                co_return "read failed: " + ec.message();
            }
            ++chunks;
        }
        co_await stopNotifier();
        recordTransfer(Request::UplinkTest, chunks, progress->bytes, progress->start, true);
        if (silent) {
            co_return std::nullopt;
        }
        if (peer_.currentKnobs().uplinkNeverCompletes) {
            // Notifications go on, never completed, until the client's next request.
            startNotifier(progress, intervalMs == 0 ? 100 : intervalMs, true);
            co_return std::nullopt;
        }
        if (co_await send(notification(*progress, true))) {
            co_return "write failed";
        }
        co_return std::nullopt;
    }

    struct UplinkProgress {
        Clock::time_point start;
        std::uint64_t bytes = 0;
        // Frozen once the data is in, for the notifications that go on after it.
        std::optional<std::uint64_t> finalDurationNs;
        // Overclaim or Backwards: the figures the notifications forge.
        Fault figures = Fault::None;
    };

    static zeptproto::Msg notification(const UplinkProgress& progress, bool completed) {
        zeptproto::Msg msg;
        auto* n = msg.mutable_uplink_test_progress_notification();
        n->set_duration_ns(progress.finalDurationNs.value_or(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - progress.start).count())));
        std::uint64_t bytes = progress.bytes;
        if (progress.figures == Fault::Overclaim) {
            bytes = std::numeric_limits<std::uint64_t>::max();
        } else if (progress.figures == Fault::Backwards && completed) {
            bytes /= 2;
        }
        n->set_bytes(bytes);
        n->set_completed(completed);
        return msg;
    }

    // The notifier writes while the session reads: both on the connection's strand, the
    // notifier the only writer until stopNotifier() has waited for it.
    struct Notifier {
        explicit Notifier(const asio::any_io_executor& executor) : timer(executor), done(executor, Clock::time_point::max()) {}
        bool stop = false;
        bool finished = false;
        asio::steady_timer timer;
        asio::steady_timer done;
    };

    void startNotifier(std::shared_ptr<UplinkProgress> progress, std::uint32_t intervalMs, bool frozen) {
        if (intervalMs == 0) {
            return;
        }
        if (frozen) {
            progress->finalDurationNs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - progress->start).count());
        }
        const auto executor = stream_->socket().get_executor();
        notifier_ = std::make_shared<Notifier>(executor);
        asio::co_spawn(
            executor,
            [](Session* self, std::shared_ptr<UplinkProgress> progress, std::uint32_t intervalMs,
               std::shared_ptr<Notifier> notifier) -> Task<void> {
                auto next = Clock::now();
                while (!notifier->stop) {
                    next += std::chrono::milliseconds(intervalMs);
                    notifier->timer.expires_at(next);
                    auto [ec] = co_await notifier->timer.async_wait(tuple_awaitable);
                    (void)ec;  // woken early only to stop, which the flag tells
                    if (notifier->stop || co_await self->send(notification(*progress, false))) {
                        break;
                    }
                }
                notifier->finished = true;
                notifier->done.cancel();
            }(this, std::move(progress), intervalMs, notifier_),
            asio::detached);
    }

    Task<void> stopNotifier() {
        auto notifier = std::exchange(notifier_, nullptr);
        if (!notifier) {
            co_return;
        }
        notifier->stop = true;
        notifier->timer.cancel();
        if (!notifier->finished) {
            // Woken by the notifier once its last write is done.
            auto [ec] = co_await notifier->done.async_wait(tuple_awaitable);
            (void)ec;
        }
    }

    Task<std::optional<std::string>> rttTcp(std::uint32_t payloadSize) {
        recordRequest(Request::RttTcp, {{"payload_size", payloadSize}});
        if (co_await refuseUninitialised()) {
            co_return std::nullopt;
        }
        if (payloadSize == 0 || payloadSize > peer_.options.maxRttPayload) {
            const auto refusal = genericResponse(zeptproto::ERROR, rttRefusal(payloadSize));
            co_await send(refusal);
            co_return std::nullopt;
        }
        const Step step = co_await answer(Request::RttTcp, genericResponse(zeptproto::OK, ""));
        if (step != Step::Continue) {
            co_return ended(step);
        }
        const auto start = Clock::now();
        Bytes ping(payloadSize - 1);
        std::uint64_t received = 0;
        std::uint64_t pings = 0;
        std::uint8_t flag = 0;
        Fault forged = Fault::None;
        while (flag != 0xFF) {
            if (auto ec = co_await stream_->readChunk(ping.size(), ping.data(), flag, received)) {
                recordTransfer(Request::RttTcp, pings, received, start, false);
                co_return "read failed: " + ec.message();
            }
            if (pings == 0) {
                auto rule = peer_.faultFor(Request::RttTcp, true);
                if (rule && (rule->fault == Fault::AlteredPayload || rule->fault == Fault::AnswerAhead)) {
                    recordFault(Request::RttTcp, *rule);
                    forged = rule->fault;
                } else if (auto fault = co_await applyDataFault(Request::RttTcp, rule, ping)) {
                    co_return ended(*fault);
                }
            }
            ++pings;
            if (forged == Fault::AlteredPayload && !ping.empty()) {
                ping.back() ^= 0x5A;
            }
            if (auto ec = co_await stream_->writePong(ping, flag)) {
                recordTransfer(Request::RttTcp, pings, received, start, false);
                co_return "write failed: " + ec.message();
            }
            if (forged == Fault::None && flag != 0xFF) {
                if (const int socket = stream_->echoDescriptor(); socket >= 0) {
                    co_return co_await echoRest(socket, ping.size(), pings, received, start);
                }
            }
            if (forged == Fault::AnswerAhead && pings == 1 && flag != 0xFF) {
                // The next ping's pong as the client will send it (its index in the first byte),
                // before that ping exists.
                Bytes next = ping;
                if (!next.empty()) {
                    ++next[0];
                }
                const std::vector<std::span<const std::uint8_t>> early = {next};
                if (auto ec = co_await stream_->writeChunks(early, 0x00, false)) {
                    co_return "write failed: " + ec.message();
                }
            }
        }
        recordTransfer(Request::RttTcp, pings, received, start, true);
        co_return std::nullopt;
    }

    // The pings after the first, answered by a PingEcho; the session waits for it on its strand.
    Task<std::optional<std::string>> echoRest(int socket, std::size_t payload, std::uint64_t pings,
                                              std::uint64_t received, Clock::time_point start) {
        PingEcho echo(socket, payload, peer_.halted, peer_.echoes);
        asio::posix::stream_descriptor finished(co_await asio::this_coro::executor, dup(echo.finishedDescriptor()));
        auto [waited] = co_await finished.async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable);
        (void)waited;  // the outcome tells
        const auto& outcome = echo.finish();
        pings += outcome.pings;
        received += outcome.received;
        if (outcome.halted) {
            co_return "the peer stopped";
        }
        if (outcome.error) {
            recordTransfer(Request::RttTcp, pings, received, start, false);
            const std::string reason = outcome.end_of_stream ? error_code(asio::error::eof).message() : outcome.error.message();
            co_return (outcome.in_write ? "write failed: " : "read failed: ") + reason;
        }
        recordTransfer(Request::RttTcp, pings, received, start, true);
        co_return std::nullopt;
    }

    Task<std::optional<std::string>> quit() {
        recordRequest(Request::Quit, {});
        const Step step = co_await answer(Request::Quit, genericResponse(zeptproto::OK, "bye"));
        if (step == Step::End) {
            co_return "fault";
        }
        co_await stream_->closeGraceful();
        co_return "quit";
    }

    MeasurementPeer::Impl& peer_;
    std::unique_ptr<PeerStream> stream_;
    std::uint64_t id_;
    // The name the client sent in the TLS handshake (SNI), if any.
    std::optional<std::string> serverName_;
    tcp::endpoint remote_;
    tcp::endpoint local_;
    bool initialised_ = false;
    // The chunk size this connection announced and the random payload made for it.
    std::uint32_t chunkSize_;
    std::shared_ptr<const Bytes> random_;
    std::shared_ptr<Notifier> notifier_;
};

}  // namespace

Task<void> MeasurementPeer::Impl::serve(tcp::socket socket) {
    const std::uint64_t id = ++nextConnection;
    std::unique_ptr<PeerStream> stream;
    std::optional<std::string> serverName;
    auto nameOf = [&](SSL* ssl) {
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
            serverName = name;
        }
    };
    // Set-up steps are bounded, so that a client that connects and says nothing does not keep
    // a coroutine waiting forever.
    constexpr auto setupLimit = std::chrono::seconds(10);
    auto fail = [&](const std::string& step, const error_code& ec) {
        record({{"event", "close"}, {"connection", id}, {"reason", step + " failed: " + ec.message()}});
    };
    switch (options.transport) {
        case Transport::Tcp: stream = std::make_unique<ByteStream<tcp::socket>>(std::move(socket)); break;
        case Transport::Tls: {
            protocol::TlsStream tls(std::move(socket), tlsContext->native_handle());
            auto done = co_await runtime::timeout(setupLimit, [](protocol::TlsStream& tls) -> Task<error_code> {
                auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
                co_return ec;
            }(tls));
            if (!done || *done) {
                fail("TLS handshake", done ? *done : make_error_code(asio::error::timed_out));
                co_return;
            }
            nameOf(tls.native_handle());
            stream = std::make_unique<ByteStream<protocol::TlsStream>>(std::move(tls));
            break;
        }
        case Transport::Ws: {
            websocket::stream<tcp::socket> ws(std::move(socket));
            auto done = co_await runtime::timeout(setupLimit, [](websocket::stream<tcp::socket>& ws) -> Task<error_code> {
                auto [ec] = co_await ws.async_accept(tuple_awaitable);
                co_return ec;
            }(ws));
            if (!done || *done) {
                fail("WebSocket handshake", done ? *done : make_error_code(asio::error::timed_out));
                co_return;
            }
            stream = std::make_unique<WsPeerStream<websocket::stream<tcp::socket>>>(std::move(ws));
            break;
        }
        case Transport::Wss: {
            using Wss = websocket::stream<protocol::TlsStream>;
            Wss ws(std::move(socket), tlsContext->native_handle());
            auto done = co_await runtime::timeout(setupLimit, [](Wss& ws) -> Task<error_code> {
                auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
                if (ec) {
                    co_return ec;
                }
                auto [ec2] = co_await ws.async_accept(tuple_awaitable);
                co_return ec2;
            }(ws));
            if (!done || *done) {
                fail("TLS or WebSocket handshake", done ? *done : make_error_code(asio::error::timed_out));
                co_return;
            }
            nameOf(ws.next_layer().native_handle());
            stream = std::make_unique<WsPeerStream<Wss>>(std::move(ws));
            break;
        }
    }
    Session session(*this, std::move(stream), id, std::move(serverName));
    co_await session.run();
}

Task<void> MeasurementPeer::Impl::acceptLoop() {
    for (;;) {
        // Every connection gets a strand of its own: its reads, writes and notifier never
        // run at the same time, while connections run in parallel on the worker threads.
        tcp::socket socket(runtime.make_strand());
        auto [ec] = co_await acceptor->async_accept(socket, tuple_awaitable);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
                co_return;
            }
            continue;
        }
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
}

// Every datagram is read, answered and recorded here, by one thread blocking in recvmsg: a
// worker of the runtime would reach it through the reactor, the strand and a coroutine, whose
// time on a loaded machine would be added to every round trip the client measures. The answer
// (and any answer held back for it) goes out before the record is made, and the knobs are read
// without copying them. Answers made late by `udpAnswerDelay` wait in a queue in order of their
// time, and the thread waits for the next datagram only until the first of them is due.
void MeasurementPeer::Impl::udpEcho() {
    using Steady = std::chrono::steady_clock;
    const int socket = udp;
    std::array<std::uint8_t, 2048> datagram{};
    std::array<std::uint8_t, 64> answer{};
    struct Held {
        asio::ip::udp::endpoint to;
        std::vector<std::uint8_t> bytes;
    };
    std::deque<Held> held;
    // An answer and what goes out right behind it, due at `due`, with its record to make.
    struct Due {
        Steady::time_point due;
        std::vector<Held> datagrams;
        nlohmann::json event;
    };
    std::deque<Due> due;
    // Kept from one datagram to the next: the answer's message then allocates nothing.
    zeptproto::Msg msg;
    zeptproto::Msg response;
    auto sendTo = [socket](std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to) -> int {
        for (;;) {
            if (::sendto(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(), to.size()) >= 0) {
                return 0;
            }
            if (errno != EINTR) {
                return errno;
            }
        }
    };
    const auto nanos = [](Steady::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    // Sends an answer (the first datagram) and those behind it; the record tells the answer's
    // outcome and when it left.
    const auto answerNow = [&](std::vector<Held>& datagrams, nlohmann::json& event) {
        event["answered_ns"] = nanos(Steady::now());
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            const int error = sendTo(datagrams[i].bytes, datagrams[i].to);
            if (i == 0 && error != 0) {
                event["answer"] = "send failed: " + std::error_code(error, std::system_category()).message();
            }
        }
        record(std::move(event));
    };
    const auto sendDue = [&] {
        for (const auto now = Steady::now(); !due.empty() && due.front().due <= now; due.pop_front()) {
            answerNow(due.front().datagrams, due.front().event);
        }
    };
    while (!halted.load()) {
        sendDue();
        if (!due.empty()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due.front().due - Steady::now());
            pollfd readable{socket, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) == 0) {
                continue;
            }
        }
        asio::ip::udp::endpoint from;
        runtime::StampedDatagram read;
        const auto error = runtime::receive_stamped(socket, datagram, 0, read, from.data(),
                                                    static_cast<socklen_t>(from.capacity()));
        if (halted.load()) {
            break;
        }
        if (error) {
            if (error == std::errc::bad_file_descriptor || error == std::errc::not_a_socket ||
                error == std::errc::invalid_argument) {
                break;
            }
            continue;  // the wait's time limit, or an error report of an earlier send
        }
        // An age of over a minute is the wall clock's step, not the request's wait.
        const Steady::time_point arrived = read.arrived(read.read - std::chrono::minutes(1));
        const auto n = static_cast<std::ptrdiff_t>(read.size);
        from.resize(read.address_length);
        if (!msg.ParseFromArray(datagram.data(), static_cast<int>(n)) || !msg.has_rtt_udp_request()) {
            record({{"event", "udp"}, {"client", endpointText(from)}, {"bytes", n}, {"answer", "ignored"}});
            continue;
        }
        const std::uint32_t identifier = msg.rtt_udp_request().identifier();
        const auto rule = faultFor(Request::RttUdp, false);
        const Fault forged = rule ? rule->fault : Fault::None;
        const UdpAnswer plan = udpAnswerFor(identifier);
        response.mutable_rtt_udp_response()->set_identifier(forged == Fault::AnswerAhead ? identifier + 1 : identifier);
        const auto size = response.ByteSizeLong();
        if (size > answer.size() || !response.SerializeToArray(answer.data(), static_cast<int>(size))) {
            continue;  // cannot happen for a 32-bit identifier
        }
        nlohmann::json event{{"event", "udp"},
                             {"client", endpointText(from)},
                             {"identifier", identifier},
                             {"arrived_ns", nanos(arrived)}};
        const Held bytes{from, {answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(size)}};
        std::vector<Held> datagrams;
        if (forged == Fault::Duplicate || forged == Fault::AnswerAhead) {
            event["answer"] = MeasurementPeer::faultName(forged);
            datagrams.push_back(bytes);
            if (forged == Fault::Duplicate) {
                datagrams.push_back(bytes);
            }
        } else if (plan == UdpAnswer::Drop) {
            event["answer"] = "dropped";
        } else if (plan == UdpAnswer::Hold) {
            event["answer"] = "delayed";
            held.push_back(bytes);
        } else {
            event["answer"] = "sent";
            // Held answers go out right behind the next one.
            datagrams.push_back(bytes);
            for (; !held.empty(); held.pop_front()) {
                datagrams.push_back(std::move(held.front()));
            }
        }
        if (datagrams.empty()) {
            record(std::move(event));
            continue;
        }
        const auto late = currentUdpAnswerDelay();
        if (late > late.zero() || !due.empty()) {
            due.push_back({arrived + late, std::move(datagrams), std::move(event)});
            continue;
        }
        answerNow(datagrams, event);
    }
}

MeasurementPeer::MeasurementPeer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    auto& impl = *impl_;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(impl.options.listenAddress, ec);
    if (ec || !address.is_loopback()) {
        throw std::invalid_argument("the measurement peer listens on loopback addresses only, not '" +
                                    impl.options.listenAddress + "'");
    }
    const bool tls = impl.options.transport == Transport::Tls || impl.options.transport == Transport::Wss;
    if (tls) {
        if (!impl.options.tls) {
            throw std::invalid_argument("a TLS transport needs a certificate and a key");
        }
        impl.tlsContext.emplace(asio::ssl::context::tls_server);
        impl.tlsContext->use_certificate_chain_file(impl.options.tls->certificateFile);
        impl.tlsContext->use_private_key_file(impl.options.tls->privateKeyFile, asio::ssl::context::pem);
    }
    impl.randomFor(impl.options.chunkSize);

    impl.acceptor.emplace(impl.runtime.make_strand());
    const tcp::endpoint endpoint(address, impl.options.port);
    listenTcp(*impl.acceptor, endpoint);
    impl.tcpPort = impl.acceptor->local_endpoint().port();

    asio::ip::udp::endpoint udpEndpoint(address, impl.options.udpPort);
    impl.udp = ::socket(udpEndpoint.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl.udp < 0 || ::bind(impl.udp, udpEndpoint.data(), static_cast<socklen_t>(udpEndpoint.size())) != 0) {
        const int error = errno;
        if (impl.udp >= 0) {
            ::close(impl.udp);
        }
        impl.acceptor->close(ec);
        throw ListenFailure("UDP", address.to_string(), impl.options.udpPort, std::system_category().message(error));
    }
    socklen_t boundLength = static_cast<socklen_t>(udpEndpoint.capacity());
    ::getsockname(impl.udp, udpEndpoint.data(), &boundLength);
    impl.udpPortNumber = udpEndpoint.port();

    // The echo thread blocks in recvmsg; the time limit only bounds how long a stop() whose
    // shutdown does not wake it (none on Linux) would wait. Requests carry their kernel receive
    // stamps: their arrival is recorded, and late answers are timed from it.
    runtime::enable_receive_stamps(impl.udp);
    const timeval limit{0, 200000};
    setsockopt(impl.udp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(impl.udp, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    asio::co_spawn(impl.acceptor->get_executor(), impl.acceptLoop(), asio::detached);
    impl.udpThread = std::thread([&impl] { impl.udpEcho(); });
}

MeasurementPeer::~MeasurementPeer() { stop(); }

void MeasurementPeer::stop() {
    auto& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.stopped) {
            return;
        }
        impl.stopped = true;
    }
    // Stopping the runtime ends every coroutine at once; with the workers and the UDP thread
    // joined, the two sockets can be closed from here. An echo thread sees the halt within its
    // time limit.
    impl.halted = true;
    // A read shut down wakes the UDP thread's recvfrom at once.
    ::shutdown(impl.udp, SHUT_RD);
    if (impl.udpThread.joinable()) {
        impl.udpThread.join();
    }
    impl.runtime.stop();
    while (impl.echoes.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    error_code ignored;
    impl.acceptor->close(ignored);
    ::close(impl.udp);
    impl.udp = -1;
}

std::uint16_t MeasurementPeer::port() const { return impl_->tcpPort; }
std::uint16_t MeasurementPeer::udpPort() const { return impl_->udpPortNumber; }
const std::string& MeasurementPeer::listenAddress() const { return impl_->options.listenAddress; }
MeasurementPeer::Transport MeasurementPeer::transport() const { return impl_->options.transport; }

std::string MeasurementPeer::wsUrl() const {
    const auto address = asio::ip::make_address(impl_->options.listenAddress);
    return "ws://" + (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(port());
}

void MeasurementPeer::setKnobs(Knobs knobs) {
    std::lock_guard lock(impl_->mutex);
    impl_->knobs = std::move(knobs);
}

std::vector<nlohmann::json> MeasurementPeer::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

void MeasurementPeer::clearRecords() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

bool MeasurementPeer::waitForRecord(const std::function<bool(const nlohmann::json&)>& predicate,
                                    std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->recordsChanged.wait_for(lock, scaled(bound), [&] {
        return std::any_of(impl_->records.begin(), impl_->records.end(), predicate);
    });
}

void MeasurementPeer::setObserver(std::function<void(const nlohmann::json&)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

std::string MeasurementPeer::transportName(Transport transport) { return nameOf(transportNames, transport); }
std::optional<MeasurementPeer::Transport> MeasurementPeer::transportFromName(const std::string& name) {
    return valueOf(transportNames, name);
}
std::string MeasurementPeer::requestName(Request request) { return nameOf(requestNames, request); }
std::optional<MeasurementPeer::Request> MeasurementPeer::requestFromName(const std::string& name) {
    return valueOf(requestNames, name);
}
std::string MeasurementPeer::faultName(Fault fault) { return nameOf(faultNames, fault); }
std::optional<MeasurementPeer::Fault> MeasurementPeer::faultFromName(const std::string& name) {
    return valueOf(faultNames, name);
}

}  // namespace tervane::testing
