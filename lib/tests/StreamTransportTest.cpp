// The stream layer and the connection against the loopback measurement server, over real
// sockets and all four transports.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "peers/MeasurementPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "protocol/ClientTransport.h"
#include "protocol/Connection.h"
#include "runtime/Spawn.h"
#include "runtime/Time.h"
#include "shared/Log.h"
#include "support/TimeFactor.h"

namespace {

using namespace std::chrono_literals;
using protocol::Connection;
using runtime::Task;
using tervane::testing::MeasurementPeer;
using tervane::testing::TrustedTestCertificates;
using Transport = MeasurementPeer::Transport;
using Fault = MeasurementPeer::Fault;
using Request = MeasurementPeer::Request;

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

bool isWs(Transport t) { return t == Transport::Ws || t == Transport::Wss; }
bool isTls(Transport t) { return t == Transport::Tls || t == Transport::Wss; }

MeasurementPeer::Options peerOptions(Transport transport) {
    MeasurementPeer::Options options;
    options.transport = transport;
    options.chunkSize = 8192;
    options.threads = 2;
    if (isTls(transport)) {
        options.tls = TrustedTestCertificates::certificates().server();
    }
    return options;
}

protocol::ClientStreamOptions clientOptions(const MeasurementPeer& peer, std::string host = "localhost",
                                            bool skipValidation = false) {
    protocol::ClientStreamOptions options;
    options.host = std::move(host);
    options.use_tls = isTls(peer.transport());
    if (options.use_tls) {
        options.tls_context = protocol::TlsClientContext::create(skipValidation).value();
    }
    if (isWs(peer.transport())) {
        options.ws_url = peer.wsUrl();
    }
    return options;
}

boost::asio::ip::tcp::endpoint endpointOf(const MeasurementPeer& peer) {
    return {boost::asio::ip::make_address(peer.listenAddress()), peer.port()};
}

// Runs `body` with a connection to `peer` on the connection's strand.
template <class Body>
void withConnection(runtime::Runtime& rt, const MeasurementPeer& peer, protocol::ClientStreamOptions options, Body body) {
    const auto strand = rt.make_strand();
    auto stream = rt.block_on(protocol::open_client_stream(strand, endpointOf(peer), std::move(options)));
    ASSERT_TRUE(stream) << stream.error();
    auto connection = std::make_shared<Connection>(std::move(*stream));
    auto done = rt.block_on(runtime::spawn(strand, body(connection)).join());
    ASSERT_TRUE(done) << done.error().to_string();
}

zeptproto::Msg initRequest() {
    zeptproto::Msg msg;
    auto* init = msg.mutable_measurement_init_request();
    init->set_protocol_version("0.1.0");
    init->set_timestamp_s(1700000000);
    init->set_uuid(std::string(16, '\x01'));
    return msg;
}

// Takes a value out of an Expected inside a coroutine, or ends it with a failure.
#define CO_TAKE(var, expr)                                        \
    auto var##Outcome = (expr);                                   \
    EXPECT_TRUE(var##Outcome) << var##Outcome.error();            \
    if (!var##Outcome) {                                          \
        co_return;                                                \
    }                                                             \
    auto var = std::move(*var##Outcome)

#define CO_OK(expr)                                               \
    do {                                                          \
        auto outcome_ = (expr);                                   \
        EXPECT_TRUE(outcome_) << outcome_.error();                \
        if (!outcome_) {                                          \
            co_return;                                            \
        }                                                         \
    } while (false)

Task<void> expectOk(Connection& connection, const zeptproto::Msg& request) {
    CO_TAKE(answer, co_await connection.pb_req_resp(request));
    EXPECT_TRUE(answer.has_generic_response());
    EXPECT_EQ(answer.generic_response().status_code(), zeptproto::OK) << zeptproto::to_debug_string(answer);
}

class TransportTest : public ::testing::TestWithParam<Transport> {};

TEST_P(TransportTest, MessagesAndChunksRoundTrip) {
    MeasurementPeer peer(peerOptions(GetParam()));
    runtime::Runtime rt(2);
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        auto& connection = *c;
        // Initialisation: the server's view of the connection is ours, mirrored.
        CO_TAKE(init, co_await connection.pb_req_resp(initRequest()));
        EXPECT_TRUE(init.has_measurement_init_response());
        const auto& response = init.measurement_init_response();
        EXPECT_EQ(response.chunksize(), 8192u);
        EXPECT_EQ(response.max_rtt_payload_bytes(), 1024u);
        const auto& addr = connection.stream().addr_data();
        EXPECT_EQ(response.connection_info().remote_port(), addr.local_addr.port());
        EXPECT_EQ(response.connection_info().server_port(), addr.peer_addr.port());
        EXPECT_EQ(response.connection_info().remote_ip(), "127.0.0.1");
        connection.set_chunksize(response.chunksize());
        EXPECT_EQ(connection.chunk_buffer().size(), 8191u);

        // Downlink pretest: four chunks, only the last one flagged.
        zeptproto::Msg pretest;
        pretest.mutable_downlink_pretest_request()->set_count(4);
        co_await expectOk(connection, pretest);
        for (int i = 0; i < 4; ++i) {
            CO_TAKE(last, co_await connection.read_data(runtime::deadline_after(tervane::testing::scaled(10s))));
            EXPECT_EQ(last, i == 3) << "chunk " << i;
        }

        // Uplink pretest: three chunks out, then the second answer.
        zeptproto::Msg uplinkPretest;
        uplinkPretest.mutable_uplink_pretest_request()->set_count(3);
        co_await expectOk(connection, uplinkPretest);
        const std::vector<std::uint8_t> payload(8191, 0x5a);
        for (int i = 0; i < 3; ++i) {
            CO_OK(co_await connection.write_data(payload, i == 2));
        }
        CO_TAKE(second, co_await connection.read_pb_message(runtime::deadline_after(tervane::testing::scaled(10s))));
        EXPECT_EQ(second.generic_response().status_code(), zeptproto::OK);

        // RTT TCP: each ping comes back as it went out.
        zeptproto::Msg rtt;
        rtt.mutable_rtt_tcp_request()->set_payload_size(32);
        co_await expectOk(connection, rtt);
        auto reader = connection.stream().clone_reader();
        std::vector<std::uint8_t> ping(31), pong(31);
        for (std::uint8_t i = 0; i < 5; ++i) {
            for (std::size_t k = 0; k < ping.size(); ++k) {
                ping[k] = static_cast<std::uint8_t>(i * 7 + k);
            }
            CO_OK(co_await connection.stream().write_data(ping, i == 4));
            CO_TAKE(last, co_await protocol::read_data(*reader, pong, runtime::deadline_after(tervane::testing::scaled(10s))));
            EXPECT_EQ(last, i == 4);
            EXPECT_EQ(pong, ping);
        }

        // Uplink test: chunks for a while, notifications meanwhile, the last one completed
        // and counting every byte sent.
        zeptproto::Msg uplink;
        uplink.mutable_uplink_test_request()->set_progress_update_ms(20);
        co_await expectOk(connection, uplink);
        const auto uplinkEnd = runtime::Clock::now() + 300ms;
        std::uint64_t sent = 0;
        for (bool last = false; !last;) {
            last = runtime::Clock::now() >= uplinkEnd;
            CO_OK(co_await connection.write_data(payload, last));
            sent += 8192;
        }
        std::uint64_t notifications = 0;
        for (;;) {
            CO_TAKE(msg, co_await connection.read_pb_message(runtime::deadline_after(tervane::testing::scaled(10s))));
            EXPECT_TRUE(msg.has_uplink_test_progress_notification()) << zeptproto::to_debug_string(msg);
            if (!msg.has_uplink_test_progress_notification()) {
                co_return;
            }
            ++notifications;
            if (msg.uplink_test_progress_notification().completed()) {
                EXPECT_EQ(msg.uplink_test_progress_notification().bytes(), sent);
                EXPECT_GT(msg.uplink_test_progress_notification().duration_ns(), 0u);
                break;
            }
        }
        EXPECT_GT(notifications, 2u);

        // Downlink test of one second: chunks until the flagged one.
        zeptproto::Msg downlink;
        downlink.mutable_downlink_test_request()->set_seconds(1);
        // Taken before the request: the server's second starts when the request reaches it, and
        // its answer may take longer to come back than its last chunk.
        const auto start = runtime::Clock::now();
        co_await expectOk(connection, downlink);
        std::uint64_t chunks = 0;
        for (bool last = false; !last; ++chunks) {
            CO_TAKE(flag, co_await connection.read_data(runtime::deadline_after(tervane::testing::scaled(10s))));
            last = flag;
        }
        EXPECT_GE(runtime::Clock::now() - start, 900ms);
        EXPECT_GT(chunks, 10u);

        // Anything else is not implemented; a Quit gets one answer, then the end.
        zeptproto::Msg other;
        other.mutable_rtt_udp_request()->set_identifier(3);
        CO_TAKE(notImplemented, co_await connection.pb_req_resp(other));
        EXPECT_EQ(notImplemented.generic_response().status_code(), zeptproto::NOT_IMPLEMENTED);
        zeptproto::Msg quit;
        quit.mutable_quit_request();
        CO_TAKE(bye, co_await connection.pb_req_resp(quit));
        EXPECT_TRUE(bye.has_generic_response());
        auto after = co_await connection.read_pb_message(runtime::deadline_after(tervane::testing::scaled(10s)));
        EXPECT_FALSE(after);
    });
    EXPECT_TRUE(peer.waitForRecord([](const nlohmann::json& r) { return r["event"] == "close" && r["reason"] == "quit"; }));
    const auto records = peer.records();
    const auto transfer = std::find_if(records.begin(), records.end(), [](const nlohmann::json& r) {
        return r["event"] == "transfer" && r["request"] == "uplink-pretest";
    });
    ASSERT_NE(transfer, records.end());
    EXPECT_EQ((*transfer)["chunks"], 3);
    EXPECT_EQ((*transfer)["complete"], true);
}

// Chunks handed over together go out in order, each with its own payload and only the very last
// one flagged, however many system calls the half gathers them into.
TEST_P(TransportTest, ChunksWrittenTogetherKeepOrderPayloadsAndFlags) {
    MeasurementPeer peer(peerOptions(GetParam()));
    runtime::Runtime rt(2);
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        auto& connection = *c;
        CO_TAKE(init, co_await connection.pb_req_resp(initRequest()));
        connection.set_chunksize(init.measurement_init_response().chunksize());

        // 20 + 20 chunks: more than one gathered write each, the flag only on the 40th.
        zeptproto::Msg uplinkPretest;
        uplinkPretest.mutable_uplink_pretest_request()->set_count(40);
        co_await expectOk(connection, uplinkPretest);
        const std::vector<std::uint8_t> payload(8191, 0x5a);
        const std::vector<std::span<const std::uint8_t>> twenty(20, std::span<const std::uint8_t>(payload));
        CO_OK(co_await connection.write_chunks(twenty, false));
        CO_OK(co_await connection.write_chunks(twenty, true));
        CO_TAKE(second, co_await connection.read_pb_message(runtime::deadline_after(tervane::testing::scaled(10s))));
        EXPECT_EQ(second.generic_response().status_code(), zeptproto::OK);

        // The server echoes each ping: three different ones in one call come back in order.
        zeptproto::Msg rtt;
        rtt.mutable_rtt_tcp_request()->set_payload_size(32);
        co_await expectOk(connection, rtt);
        std::vector<std::vector<std::uint8_t>> pings(3, std::vector<std::uint8_t>(31));
        std::vector<std::span<const std::uint8_t>> spans;
        for (std::size_t i = 0; i < pings.size(); ++i) {
            for (std::size_t k = 0; k < pings[i].size(); ++k) {
                pings[i][k] = static_cast<std::uint8_t>(i * 31 + k);
            }
            spans.emplace_back(pings[i]);
        }
        CO_OK(co_await connection.stream().write_chunks(spans, true));
        auto reader = connection.stream().clone_reader();
        std::vector<std::uint8_t> pong(31);
        for (std::size_t i = 0; i < pings.size(); ++i) {
            CO_TAKE(last, co_await protocol::read_data(*reader, pong, runtime::deadline_after(tervane::testing::scaled(10s))));
            EXPECT_EQ(last, i + 1 == pings.size()) << "pong " << i;
            EXPECT_EQ(pong, pings[i]) << "pong " << i;
        }
    });
    const auto transfer = peer.waitForRecord([](const nlohmann::json& r) {
        return r["event"] == "transfer" && r["request"] == "uplink-pretest" && r["chunks"] == 40 &&
               r["complete"] == true;
    });
    EXPECT_TRUE(transfer);
}

TEST_P(TransportTest, AnEmptyFrameIsAMessageWithoutSubmessage) {
    auto options = peerOptions(GetParam());
    options.knobs.faults.push_back({Request::Init, false, Fault::EmptyMessage});
    MeasurementPeer peer(options);
    runtime::Runtime rt(2);
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        CO_TAKE(answer, co_await c->pb_req_resp(initRequest(), runtime::deadline_after(tervane::testing::scaled(10s))));
        EXPECT_EQ(answer.submsg_case(), zeptproto::Msg::SUBMSG_NOT_SET);
        EXPECT_EQ(answer.message_id(), 0u);
    });
}

// A stalled server never holds a caller that set a deadline; shutdown and abort end a
// waiting read at once.
TEST_P(TransportTest, StalledServerDeadlinesShutdownAndAbort) {
    auto options = peerOptions(GetParam());
    options.knobs.faults.push_back({Request::Init, false, Fault::Stall});
    options.knobs.faults.push_back({Request::UplinkTest, true, Fault::Stall});
    MeasurementPeer peer(options);
    runtime::Runtime rt(2);
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        const auto start = runtime::Clock::now();
        auto stalled = co_await c->pb_req_resp(initRequest(), runtime::deadline_after(200ms));
        EXPECT_FALSE(stalled);
        if (!stalled) {
            EXPECT_EQ(stalled.error(), "failed to read proto message: deadline has elapsed");
        }
        EXPECT_LT(runtime::Clock::now() - start, 200ms + tervane::testing::scaled(2800ms));
    });
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        // A read waiting in another task of the connection ends when the connection is shut down.
        CO_OK(co_await c->write_pb_message(initRequest()));
        const auto executor = co_await boost::asio::this_coro::executor;
        auto waiting = runtime::spawn(executor, [](std::shared_ptr<Connection> c) -> Task<shared::Expected<zeptproto::Msg>> {
            co_return co_await c->read_pb_message();
        }(c));
        co_await runtime::sleep(100ms);
        EXPECT_FALSE(waiting.is_finished());
        const auto start = runtime::Clock::now();
        c->shutdown();
        auto ended = co_await waiting.join();
        EXPECT_TRUE(ended);
        if (ended) {
            EXPECT_FALSE(*ended);
        }
        EXPECT_LT(runtime::Clock::now() - start, tervane::testing::scaled(3s, 8s));
        EXPECT_TRUE(c->shut_down());
    });
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        // An aborted task ends in the middle of its read.
        CO_OK(co_await c->write_pb_message(initRequest()));
        const auto executor = co_await boost::asio::this_coro::executor;
        auto waiting = runtime::spawn(executor, [](std::shared_ptr<Connection> c) -> Task<shared::Expected<zeptproto::Msg>> {
            co_return co_await c->read_pb_message();
        }(c));
        co_await runtime::sleep(100ms);
        waiting.abort();
        auto ended = co_await runtime::timeout(3s, waiting.join());
        EXPECT_TRUE(ended);
    });
}

TEST_P(TransportTest, WritesToAServerThatStopsReadingAreBounded) {
    auto options = peerOptions(GetParam());
    options.knobs.faults.push_back({Request::UplinkTest, true, Fault::Stall});
    MeasurementPeer peer(options);
    runtime::Runtime rt(2);
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        CO_TAKE(init, co_await c->pb_req_resp(initRequest(), runtime::deadline_after(tervane::testing::scaled(10s))));
        zeptproto::Msg uplink;
        uplink.mutable_uplink_test_request()->set_progress_update_ms(100);
        CO_TAKE(ok, co_await c->pb_req_resp(uplink, runtime::deadline_after(tervane::testing::scaled(10s))));
        const std::vector<std::uint8_t> payload(64 * 1024);
        const auto deadline = runtime::deadline_after(500ms);
        shared::Expected<void> written;
        // The socket buffers fill up, then the write waits, until the deadline.
        for (int i = 0; i < 100000 && written; ++i) {
            written = co_await c->stream().write_data(payload, false, deadline);
        }
        EXPECT_FALSE(written);
        if (!written) {
            EXPECT_EQ(written.error(), "deadline has elapsed");
        }
    });
}

// write_data hands a chunk to the socket in the call itself where it can; a socket whose
// buffer is full takes part of one or nothing, and the rest must still go out after it, in
// order: chunks written back to back faster than the server reads arrive whole, every byte
// counted and the flagged one last.
TEST_P(TransportTest, ChunksWrittenFasterThanTheServerReadsArriveWhole) {
    MeasurementPeer peer(peerOptions(GetParam()));
    runtime::Runtime rt(2);
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        CO_TAKE(init, co_await c->pb_req_resp(initRequest(), runtime::deadline_after(tervane::testing::scaled(10s))));
        zeptproto::Msg uplink;
        uplink.mutable_uplink_test_request()->set_progress_update_ms(1000);
        co_await expectOk(*c, uplink);
        // 32 MiB: more than the socket buffers on both ends hold, so that writes find them full.
        const std::vector<std::uint8_t> payload(8191, 0x5a);
        constexpr int chunks = 4096;
        for (int i = 0; i < chunks; ++i) {
            CO_OK(co_await c->stream().write_data(payload, i + 1 == chunks, runtime::deadline_after(tervane::testing::scaled(20s))));
        }
        for (;;) {
            CO_TAKE(msg, co_await c->read_pb_message(runtime::deadline_after(tervane::testing::scaled(20s))));
            EXPECT_TRUE(msg.has_uplink_test_progress_notification()) << zeptproto::to_debug_string(msg);
            if (!msg.has_uplink_test_progress_notification()) {
                co_return;
            }
            if (msg.uplink_test_progress_notification().completed()) {
                EXPECT_EQ(msg.uplink_test_progress_notification().bytes(), std::uint64_t(chunks) * 8192);
                break;
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(AllTransports, TransportTest,
                         ::testing::Values(Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss),
                         [](const auto& info) { return MeasurementPeer::transportName(info.param); });

// The framing faults, each made by a knob of the server; where a transport gives no text the
// fault has no meaning there.
struct FramingCase {
    const char* name;
    MeasurementPeer::FaultRule rule;
    const char* byteStreamText;  // TCP and TLS
    const char* webSocketText;   // WebSocket over TCP and over TLS
};

const FramingCase framingCases[] = {
    {"close_in_length", {Request::Init, false, Fault::CloseInLength},
     "failed to read proto message: unexpected end of file", "failed to read proto message: did not receive a message"},
    {"close_in_message", {Request::Init, false, Fault::CloseInMessage},
     "failed to read proto message: early eof", "failed to read proto message: did not receive a message"},
    {"close_instead_of_answer", {Request::Init, false, Fault::WsClose},
     "failed to read proto message: unexpected end of file", "failed to read proto message: WS connection closed"},
    {"ping_instead_of_answer", {Request::Init, false, Fault::WsPing}, nullptr,
     "failed to read proto message: unexpected message"},
    {"text_instead_of_answer", {Request::Init, false, Fault::WsText}, nullptr,
     "failed to read proto message: unexpected message"},
    {"close_in_chunk", {Request::DownlinkPretest, true, Fault::CloseInChunk}, "early eof", "did not receive a message"},
    {"close_before_flag", {Request::DownlinkPretest, true, Fault::CloseBeforeFlag}, "unexpected end of file",
     "did not receive a message"},
    {"close_instead_of_chunk", {Request::DownlinkPretest, true, Fault::WsClose}, "early eof",
     "WS connection closed"},
    {"ping_instead_of_chunk", {Request::DownlinkPretest, true, Fault::WsPing}, nullptr, "unexpected message"},
    {"text_chunk", {Request::DownlinkPretest, true, Fault::WsText}, nullptr, "unexpected message"},
    {"chunk_one_byte_long", {Request::DownlinkPretest, true, Fault::LongChunk}, nullptr, "unexpected message size"},
    {"chunk_one_byte_short", {Request::DownlinkPretest, true, Fault::ShortChunk}, nullptr, "unexpected message size"},
    {"empty_chunk", {Request::DownlinkPretest, true, Fault::EmptyChunk}, nullptr, "empty message"},
    {"pong_cut_short", {Request::RttTcp, true, Fault::CloseInChunk}, "early eof", "did not receive a message"},
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FramingFaultTest : public ::testing::TestWithParam<std::tuple<FramingCase, Transport>> {};

TEST_P(FramingFaultTest, GivesTheExactText) {
    const auto& [c, transport] = GetParam();
    const char* expected = isWs(transport) ? c.webSocketText : c.byteStreamText;
    ASSERT_NE(expected, nullptr);
    auto options = peerOptions(transport);
    options.knobs.faults.push_back(c.rule);
    MeasurementPeer peer(options);
    runtime::Runtime rt(2);
    std::string failure;
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> connection) -> Task<void> {
        const auto deadline = runtime::deadline_after(tervane::testing::scaled(10s));
        auto init = co_await connection->pb_req_resp(initRequest(), deadline);
        if (!init) {
            failure = init.error();
            co_return;
        }
        connection->set_chunksize(init->measurement_init_response().chunksize());
        zeptproto::Msg request;
        std::vector<std::uint8_t> ping(7, 0x11);
        if (c.rule.request == Request::RttTcp) {
            request.mutable_rtt_tcp_request()->set_payload_size(8);
        } else {
            request.mutable_downlink_pretest_request()->set_count(2);
        }
        CO_TAKE(ok, co_await connection->pb_req_resp(request, deadline));
        EXPECT_EQ(ok.generic_response().status_code(), zeptproto::OK);
        if (c.rule.request == Request::RttTcp) {
            CO_OK(co_await connection->stream().write_data(ping, false, deadline));
            auto pong = co_await connection->stream().read_data(ping, deadline);
            EXPECT_FALSE(pong);
            failure = pong ? "" : pong.error();
            co_return;
        }
        auto chunk = co_await connection->read_data(deadline);
        EXPECT_FALSE(chunk);
        failure = chunk ? "" : chunk.error();
    });
    EXPECT_EQ(failure, expected);
}

std::vector<std::tuple<FramingCase, Transport>> framingMatrix() {
    std::vector<std::tuple<FramingCase, Transport>> all;
    for (const auto& c : framingCases) {
        for (auto t : {Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss}) {
            if ((isWs(t) ? c.webSocketText : c.byteStreamText) != nullptr) {
                all.emplace_back(c, t);
            }
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(ServerKnobs, FramingFaultTest, ::testing::ValuesIn(framingMatrix()), [](const auto& info) {
    return std::string(std::get<0>(info.param).name) + "_" + MeasurementPeer::transportName(std::get<1>(info.param));
});

// A server that breaks the WebSocket off and keeps the TCP connection open, silent: each read
// ends by itself with the WebSocket's own reason, long before the phase's deadline, over TCP
// and over TLS alike, at initialisation and in the downlink.
struct HostileCase {
    const char* name;
    Fault fault;
    const char* text;
};

const HostileCase hostileCases[] = {
    {"close_frame", Fault::WsCloseOpen, "WS connection closed"},
    {"masked_frame", Fault::WsMasked, "The WebSocket frame was masked"},
    {"reserved_bits", Fault::WsReservedBits, "The WebSocket frame contained illegal reserved bits"},
    {"length_2_pow_63", Fault::WsHugeLength, "The WebSocket message exceeded the locally configured limit"},
    {"text_not_utf8", Fault::WsBadUtf8, "The WebSocket frame payload was not valid utf8"},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Shuts the client's socket down after `bound` unless disarmed first: a read that waits for
// ever still ends, and the test fails instead of hanging.
class ReadWatchdog {
public:
    explicit ReadWatchdog(std::chrono::seconds bound)
        : thread_([this, bound] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, bound, [this] { return disarmed_; })) {
                  fired_ = true;
                  if (socket_) {
                      socket_->shutdown();
                  }
              }
          }) {}
    ~ReadWatchdog() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void watch(const protocol::StreamWrapper& stream) {
        std::lock_guard lock(mutex_);
        socket_ = &stream;
    }
    bool fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const protocol::StreamWrapper* socket_ = nullptr;
    bool disarmed_ = false;
    bool fired_ = false;
    std::thread thread_;
};

class HostileWebSocketServerTest
    : public ::testing::TestWithParam<std::tuple<HostileCase, Transport, Request>> {};

TEST_P(HostileWebSocketServerTest, EndsTheReadWithTheReason) {
    const auto& [c, transport, request] = GetParam();
    auto options = peerOptions(transport);
    options.knobs.faults.push_back({request, request != Request::Init, c.fault});
    MeasurementPeer peer(options);
    runtime::Runtime rt(2);
    ReadWatchdog watchdog(20s);
    std::string failure;
    auto took = runtime::Clock::duration::max();
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> connection) -> Task<void> {
        watchdog.watch(connection->stream());
        const auto phaseEnd = runtime::deadline_after(60s);
        const auto start = runtime::Clock::now();
        auto init = co_await connection->pb_req_resp(initRequest(), phaseEnd);
        if (!init) {
            failure = init.error();
            took = runtime::Clock::now() - start;
            co_return;
        }
        connection->set_chunksize(init->measurement_init_response().chunksize());
        zeptproto::Msg downlink;
        downlink.mutable_downlink_test_request()->set_seconds(5);
        CO_TAKE(ok, co_await connection->pb_req_resp(downlink, phaseEnd));
        EXPECT_EQ(ok.generic_response().status_code(), zeptproto::OK);
        const auto chunkStart = runtime::Clock::now();
        auto chunk = co_await connection->read_data(phaseEnd);
        took = runtime::Clock::now() - chunkStart;
        EXPECT_FALSE(chunk);
        failure = chunk ? "" : chunk.error();
    });
    EXPECT_FALSE(watchdog.fired()) << "the read waited until its socket was shut down";
    EXPECT_LT(took, tervane::testing::scaled(std::chrono::seconds(5), std::chrono::seconds(15)));
    const std::string expected =
        request == Request::Init ? std::string("failed to read proto message: ") + c.text : c.text;
    EXPECT_EQ(failure, expected);
}

std::vector<std::tuple<HostileCase, Transport, Request>> hostileMatrix() {
    std::vector<std::tuple<HostileCase, Transport, Request>> all;
    for (const auto& c : hostileCases) {
        for (auto t : {Transport::Ws, Transport::Wss}) {
            for (auto r : {Request::Init, Request::DownlinkTest}) {
                all.emplace_back(c, t, r);
            }
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(ServerKnobs, HostileWebSocketServerTest, ::testing::ValuesIn(hostileMatrix()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    MeasurementPeer::transportName(std::get<1>(info.param)) + "_" +
                                    (std::get<2>(info.param) == Request::Init ? "init" : "downlink");
                         });

// Certificates: the chain and the name are checked; skip_certificate_validation lets both go.
TEST(TlsVerificationTest, ChainAndHostNameAreChecked) {
    const auto& certificates = TrustedTestCertificates::certificates();
    const struct {
        const char* name;
        tervane::testing::TlsIdentity identity;
        std::string host;
        bool skipValidation;
        bool succeeds;
    } cases[] = {
        {"name of the certificate", certificates.server(), "localhost", false, true},
        {"address literal in the certificate", certificates.server(), "127.0.0.1", false, true},
        {"another name", certificates.wrongHost(), "localhost", false, false},
        {"unknown issuer", certificates.unknownCa(), "localhost", false, false},
        {"unknown issuer, validation skipped", certificates.unknownCa(), "localhost", true, true},
        {"another name, validation skipped", certificates.wrongHost(), "localhost", true, true},
    };
    runtime::Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto transport : {Transport::Tls, Transport::Wss}) {
            SCOPED_TRACE(MeasurementPeer::transportName(transport));
            auto options = peerOptions(transport);
            options.tls = c.identity;
            MeasurementPeer peer(options);
            auto stream = rt.block_on(protocol::open_client_stream(rt.make_strand(), endpointOf(peer),
                                                                   clientOptions(peer, c.host, c.skipValidation)));
            EXPECT_EQ(stream.has_value(), c.succeeds);
            if (stream) {
                // The name goes out as SNI; an address literal does not.
                ASSERT_TRUE(peer.waitForRecord([](const nlohmann::json& r) { return r["event"] == "connection"; }));
                const auto connection = peer.records().front();
                if (c.host == "localhost") {
                    EXPECT_EQ(connection.value("sni", ""), "localhost");
                } else {
                    EXPECT_FALSE(connection.contains("sni")) << connection.dump();
                }
            } else {
                EXPECT_EQ(stream.error().rfind("failed to establish TLS session: ", 0), 0u) << stream.error();
                EXPECT_NE(stream.error().find("certificate verify failed"), std::string::npos) << stream.error();
            }
        }
    }
}

TEST(ClientTransportTest, SetUpFailuresNameTheirStep) {
    runtime::Runtime rt(2);
    // Nothing listens on a port the system just gave back.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const boost::asio::ip::tcp::endpoint closed = probe.local_endpoint();
    probe.close();
    protocol::ClientStreamOptions options;
    options.host = "127.0.0.1";
    auto refused = rt.block_on(protocol::open_client_stream(rt.make_strand(), closed, options));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "127.0.0.1:" + std::to_string(closed.port()) + ": Connection refused");

    // A server that accepts and then says nothing: the WebSocket handshake is bounded.
    MeasurementPeer::Options silent = peerOptions(Transport::Tcp);
    MeasurementPeer peer(silent);
    options.ws_url = peer.wsUrl();
    options.ws_handshake_timeout = 200ms;
    auto ws = rt.block_on(protocol::open_client_stream(rt.make_strand(), endpointOf(peer), options));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error(), "failed to establish WebSocket connection: deadline has elapsed");
}

TEST(ConnectionTest, ChunkSizeSetsThePayloadLength) {
    MeasurementPeer peer(peerOptions(Transport::Tcp));
    runtime::Runtime rt(2);
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        EXPECT_TRUE(c->chunk_buffer().empty());
        const struct {
            std::uint32_t size;
            std::size_t length;
        } steps[] = {{0, 0}, {1, 0}, {2, 1}, {8192, 8191}, {100, 99}, {70000, 69999}};
        for (const auto& step : steps) {
            c->set_chunksize(step.size);
            EXPECT_EQ(c->chunk_buffer().size(), step.length) << step.size;
        }
        // Extended with zero bytes.
        EXPECT_EQ(c->chunk_buffer().back(), 0);
        co_return;
    });
}

TEST(ConnectionTest, IsRefusedOutsideItsStrand) {
    MeasurementPeer peer(peerOptions(Transport::Tcp));
    runtime::Runtime rt(2);
    auto stream = rt.block_on(protocol::open_client_stream(rt.make_strand(), endpointOf(peer), clientOptions(peer)));
    ASSERT_TRUE(stream) << stream.error();
    auto connection = std::make_shared<Connection>(std::move(*stream));
    // block_on runs on a strand of its own, not the connection's.
    auto read = rt.block_on(connection->read_pb_message(runtime::deadline_after(5s)));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "failed to read proto message: stream used outside the strand of its connection");
}

TEST(ConnectionTest, AFailingNoDelayOnlyLogs) {
    std::vector<std::string> lines;
    shared::log::set_sink([&](shared::log::Level level, std::string_view target, std::string_view text) {
        if (level == shared::log::Level::Error && target == "protocol") {
            lines.emplace_back(text);
        }
    });
    protocol::StdStream closed;  // no descriptor
    closed.set_nodelay(true);
    shared::log::set_sink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "failed to set TCP_NODELAY: Bad file descriptor");
}

TEST(ConnectionTest, AWriteFailureOfAChunkSaysWhy) {
    MeasurementPeer peer(peerOptions(Transport::Tcp));
    runtime::Runtime rt(2);
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        c->shutdown();
        const std::vector<std::uint8_t> payload(10);
        auto written = co_await c->write_data(payload, true);
        EXPECT_FALSE(written);
        if (!written) {
            // The fixed text, then the system's reason: a reader tells a reset from a stall.
            const std::string prefix = "failed to write random data: ";
            EXPECT_EQ(written.error().rfind(prefix, 0), 0u) << written.error();
            EXPECT_GT(written.error().size(), prefix.size()) << written.error();
        }
        auto message = co_await c->write_pb_message(initRequest());
        // The 16-bit length of a TCP frame holds no longer message.
        const std::vector<std::uint8_t> tooLong(70000);
        auto refused = co_await c->stream().write_message(tooLong);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error(), "protocol message of 70000 bytes does not fit the 16-bit length of its frame");
        }
        EXPECT_FALSE(message);
        if (!message) {
            EXPECT_EQ(message.error().rfind("failed to write proto message: ", 0), 0u) << message.error();
        }
    });
}

TEST(ConnectionTest, EveryWriteAfterAFailedOneFailsAtOnce) {
    MeasurementPeer peer(peerOptions(Transport::Tcp));
    runtime::Runtime rt(2);
    withConnection(rt, peer, clientOptions(peer), [&](std::shared_ptr<Connection> c) -> Task<void> {
        c->shutdown();
        // The peer's close arrives meanwhile: the socket's readiness changes no more.
        co_await runtime::sleep(100ms);
        const std::vector<std::uint8_t> payload(10);
        for (int i = 0; i < 3; ++i) {
            auto written = co_await c->stream().write_data(payload, false, runtime::deadline_after(2s));
            EXPECT_FALSE(written) << "write " << i;
            if (!written) {
                EXPECT_EQ(written.error(), "Broken pipe") << "write " << i;
            }
        }
    });
}

}  // namespace
