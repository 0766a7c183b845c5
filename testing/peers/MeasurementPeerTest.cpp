// The measurement peer on its own: token checks, the knobs that the client's later tests rely
// on, the UDP echo, and the standalone program.

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <numeric>
#include <regex>
#include <string>
#include <thread>

#include "peers/MeasurementPeer.h"
#include "protocol/ClientTransport.h"
#include "protocol/Connection.h"
#include "runtime/Spawn.h"
#include "shared/tokenhelper/ZeptToken.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

namespace {

using namespace std::chrono_literals;
using protocol::Connection;
using runtime::Task;
using shared::tokenhelper::ZeptToken;
using tervane::testing::MeasurementPeer;
using Fault = MeasurementPeer::Fault;
using Request = MeasurementPeer::Request;

MeasurementPeer::Options plainOptions() {
    MeasurementPeer::Options options;
    options.chunkSize = 4096;
    options.threads = 2;
    return options;
}

zeptproto::Msg initFor(const ZeptToken& token) {
    zeptproto::Msg msg;
    auto* init = msg.mutable_measurement_init_request();
    init->set_protocol_version("0.1.0");
    init->set_timestamp_s(token.timestamp.count());
    init->set_uuid(std::string(token.uuid.begin(), token.uuid.end()));
    init->set_hmac(std::string(token.hmac.begin(), token.hmac.end()));
    return msg;
}

// Sends `requests` one after the other on a fresh connection; the answers, or the error text
// of the first exchange that failed.
std::vector<std::string> exchange(runtime::Runtime& rt, const MeasurementPeer& peer, std::vector<zeptproto::Msg> requests) {
    const auto strand = rt.make_strand();
    protocol::ClientStreamOptions options;
    options.host = "127.0.0.1";
    auto stream = rt.block_on(protocol::open_client_stream(
        strand, {boost::asio::ip::make_address("127.0.0.1"), peer.port()}, options));
    if (!stream) {
        return {"connect: " + stream.error()};
    }
    auto connection = std::make_shared<Connection>(std::move(*stream));
    auto run = [](std::shared_ptr<Connection> c, std::vector<zeptproto::Msg> requests) -> Task<std::vector<std::string>> {
        std::vector<std::string> answers;
        for (const auto& request : requests) {
            auto answer = co_await c->pb_req_resp(request, runtime::deadline_after(10s));
            if (!answer) {
                answers.push_back("error: " + answer.error());
                break;
            }
            answers.push_back(zeptproto::to_debug_string(*answer));
        }
        co_return answers;
    };
    auto answers = rt.block_on(runtime::spawn(strand, run(connection, std::move(requests))).join());
    return answers ? *answers : std::vector<std::string>{"join: " + answers.error().to_string()};
}

bool isInitResponse(const std::string& text) { return text.find("MeasurementInitResponse") != std::string::npos; }

TEST(MeasurementPeerTest, ChecksTheTokenWhenItHasASecret) {
    const auto now = std::chrono::duration_cast<ZeptToken::Timestamp>(std::chrono::system_clock::now().time_since_epoch());
    const std::array<std::uint8_t, 16> uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto make = [&](ZeptToken::Timestamp when, const char* key) { return ZeptToken::create(uuid, when, key).value(); };
    const struct {
        const char* name;
        std::optional<std::string> secret;
        bool refuseToken;
        ZeptToken token;
        const char* recorded;
    } cases[] = {
        {"right key", "key", false, make(now, "key"), "accepted"},
        {"another key", "key", false, make(now, "other"), "invalid"},
        {"too old", "key", false, make(now - ZeptToken::Timestamp(400), "key"), "expired"},
        {"from the future", "key", false, make(now + ZeptToken::Timestamp(400), "key"), "expired"},
        {"within the window", "key", false, make(now - ZeptToken::Timestamp(200), "key"), "accepted"},
        {"no secret: anything goes", std::nullopt, false, make(now, "whatever"), "unchecked"},
        {"refused by the knob", std::nullopt, true, make(now, "key"), "refused"},
    };
    runtime::Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = plainOptions();
        options.secret = c.secret;
        options.knobs.refuseToken = c.refuseToken;
        MeasurementPeer peer(options);
        const bool accepted = std::string(c.recorded) == "accepted" || std::string(c.recorded) == "unchecked";
        // Every connection of a run presents the same token.
        for (int connection = 0; connection < 2; ++connection) {
            const auto answers = exchange(rt, peer, {initFor(c.token)});
            ASSERT_EQ(answers.size(), 1u);
            if (accepted) {
                EXPECT_TRUE(isInitResponse(answers[0])) << answers[0];
            } else {
                EXPECT_NE(answers[0].find("status_code: InvalidToken, description: \"invalid token\""), std::string::npos)
                    << answers[0];
            }
        }
        const auto records = peer.records();
        const auto init = std::find_if(records.begin(), records.end(), [](const auto& r) { return r["event"] == "init"; });
        ASSERT_NE(init, records.end());
        EXPECT_EQ((*init)["token"], c.recorded);
        EXPECT_EQ((*init)["hmac_bytes"], 32);
        EXPECT_EQ((*init)["protocol_version"], "0.1.0");
    }
}

TEST(MeasurementPeerTest, AnswersWhatItCannotServe) {
    auto options = plainOptions();
    options.maxRttPayload = 64;
    MeasurementPeer peer(options);
    runtime::Runtime rt(2);
    const auto token = ZeptToken::from_secret("").value();
    zeptproto::Msg downlink;
    downlink.mutable_downlink_pretest_request()->set_count(1);
    zeptproto::Msg bigPing;
    bigPing.mutable_rtt_tcp_request()->set_payload_size(65);
    zeptproto::Msg noPing;
    noPing.mutable_rtt_tcp_request()->set_payload_size(0);
    zeptproto::Msg progress;
    progress.mutable_uplink_test_progress_notification()->set_bytes(1);
    zeptproto::Msg empty;

    const auto before = exchange(rt, peer, {downlink});
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NE(before[0].find("Error, description: \"connection is not initialised\""), std::string::npos) << before[0];

    const auto answers = exchange(rt, peer, {initFor(token), bigPing, noPing, progress, empty});
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_NE(answers[1].find("Error, description: \"payload size exceeds the maximum of 64 bytes\""), std::string::npos)
        << answers[1];
    EXPECT_NE(answers[2].find("Error, description: \"payload size must be at least one byte\""), std::string::npos)
        << answers[2];
    EXPECT_NE(answers[3].find("NotImplemented"), std::string::npos) << answers[3];
    EXPECT_NE(answers[4].find("NotImplemented"), std::string::npos) << answers[4];
}

TEST(MeasurementPeerTest, KnobsReplaceAnswers) {
    const auto token = ZeptToken::from_secret("").value();
    zeptproto::Msg uplink;
    uplink.mutable_uplink_pretest_request()->set_count(1);
    const struct {
        const char* name;
        MeasurementPeer::FaultRule rule;
        const char* expected;  // in the answer to the uplink pretest request
    } cases[] = {
        {"error answer", {Request::UplinkPretest, false, Fault::ErrorAnswer, "no uplink today"},
         "status_code: Error, description: \"no uplink today\""},
        {"wrong message", {Request::UplinkPretest, false, Fault::WrongMessage}, "QuitRequest"},
    };
    runtime::Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = plainOptions();
        options.knobs.faults.push_back(c.rule);
        MeasurementPeer peer(options);
        const auto answers = exchange(rt, peer, {initFor(token), uplink});
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_NE(answers[1].find(c.expected), std::string::npos) << answers[1];
        EXPECT_TRUE(peer.waitForRecord([](const auto& r) { return r["event"] == "fault"; }));
    }
}

TEST(MeasurementPeerTest, PacesTheDownlinkAndCanNeverCompleteTheUplink) {
    auto options = plainOptions();
    options.knobs.downlinkRateBps = 8e6;  // 1 MB/s
    options.knobs.uplinkNeverCompletes = true;
    MeasurementPeer peer(options);
    runtime::Runtime rt(2);
    const auto strand = rt.make_strand();
    protocol::ClientStreamOptions clientOptions;
    clientOptions.host = "127.0.0.1";
    auto stream = rt.block_on(
        protocol::open_client_stream(strand, {boost::asio::ip::make_address("127.0.0.1"), peer.port()}, clientOptions));
    ASSERT_TRUE(stream) << stream.error();
    auto connection = std::make_shared<Connection>(std::move(*stream));
    auto run = [](std::shared_ptr<Connection> c) -> Task<std::pair<std::uint64_t, int>> {
        auto init = co_await c->pb_req_resp(initFor(ZeptToken::from_secret("").value()));
        c->set_chunksize(init->measurement_init_response().chunksize());
        zeptproto::Msg downlink;
        downlink.mutable_downlink_test_request()->set_seconds(1);
        co_await c->pb_req_resp(downlink);
        std::uint64_t bytes = 0;
        for (bool last = false; !last;) {
            auto chunk = co_await c->read_data(runtime::deadline_after(10s));
            if (!chunk) {
                co_return std::pair<std::uint64_t, int>{0, -1};
            }
            last = *chunk;
            bytes += 4096;
        }
        zeptproto::Msg uplink;
        uplink.mutable_uplink_test_request()->set_progress_update_ms(20);
        co_await c->pb_req_resp(uplink);
        const std::vector<std::uint8_t> payload(4095);
        co_await c->write_data(payload, true);
        // Notifications go on after the data, none of them completed.
        int notifications = 0;
        for (; notifications < 6; ++notifications) {
            auto msg = co_await c->read_pb_message(runtime::deadline_after(5s));
            if (!msg || !msg->has_uplink_test_progress_notification() ||
                msg->uplink_test_progress_notification().completed()) {
                break;
            }
        }
        co_return std::pair<std::uint64_t, int>{bytes, notifications};
    };
    const auto [bytes, notifications] = rt.block_on(runtime::spawn(strand, run(connection)).join()).value();
    // One second at 1 MB/s, give or take the last chunk and the scheduling of the test.
    EXPECT_GT(bytes, 800'000u);
    EXPECT_LT(bytes, 1'300'000u);
    EXPECT_EQ(notifications, 6);
}

// A connection that has announced a TCP round-trip series of 32-byte pings (31 payload bytes
// and the flag), the peer's OK answer read.
std::shared_ptr<Connection> openRttSeries(runtime::Runtime& rt, const MeasurementPeer& peer, const runtime::Strand& strand) {
    protocol::ClientStreamOptions clientOptions;
    clientOptions.host = "127.0.0.1";
    auto stream = rt.block_on(
        protocol::open_client_stream(strand, {boost::asio::ip::make_address("127.0.0.1"), peer.port()}, clientOptions));
    EXPECT_TRUE(stream) << stream.error();
    if (!stream) {
        return nullptr;
    }
    auto connection = std::make_shared<Connection>(std::move(*stream));
    auto announce = [](std::shared_ptr<Connection> c) -> Task<std::string> {
        auto init = co_await c->pb_req_resp(initFor(ZeptToken::from_secret("").value()), runtime::deadline_after(10s));
        zeptproto::Msg rtt;
        rtt.mutable_rtt_tcp_request()->set_payload_size(32);
        auto ok = co_await c->pb_req_resp(rtt, runtime::deadline_after(10s));
        co_return !init ? init.error() : !ok ? ok.error() : zeptproto::to_debug_string(*ok);
    };
    const auto answer = rt.block_on(runtime::spawn(strand, announce(connection)).join());
    EXPECT_TRUE(answer && answer->find("status_code: Ok,") != std::string::npos) << (answer ? *answer : "join failed");
    return connection;
}

std::vector<std::uint8_t> pingNumber(std::uint8_t i) {
    std::vector<std::uint8_t> ping(31);
    for (std::size_t k = 0; k < ping.size(); ++k) {
        ping[k] = static_cast<std::uint8_t>(i * 11 + k);
    }
    return ping;
}

// Writes pings `from` to `to` - 1 in one system call (the last of the series flagged when `to`
// is `count`), then reads as many pongs; the pongs that did not match their pings, or the error.
Task<std::string> pingsTogether(std::shared_ptr<Connection> c, std::uint8_t from, std::uint8_t to, std::uint8_t count) {
    std::vector<std::vector<std::uint8_t>> pings;
    for (std::uint8_t i = from; i < to; ++i) {
        pings.push_back(pingNumber(i));
    }
    const std::vector<std::span<const std::uint8_t>> spans(pings.begin(), pings.end());
    if (auto written = co_await c->stream().write_chunks(spans, to == count, runtime::deadline_after(5s)); !written) {
        co_return "write: " + written.error();
    }
    auto reader = c->stream().clone_reader();
    std::string mismatches;
    std::vector<std::uint8_t> pong(31);
    for (std::uint8_t i = from; i < to; ++i) {
        auto last = co_await protocol::read_data(*reader, pong, runtime::deadline_after(5s));
        if (!last) {
            co_return "pong " + std::to_string(i) + ": " + last.error();
        }
        if (pong != pingNumber(i) || *last != (i + 1 == count)) {
            mismatches += " " + std::to_string(i);
        }
    }
    co_return mismatches;
}

// The pings after the first are answered by an echo thread of their own, which takes over the
// socket only once the peer's buffer holds no ping that has come in with an earlier one: pings
// written one by one and pings written several at once all come back, in order, each with its
// payload, and the series is recorded whole.
TEST(MeasurementPeerTest, AnswersEveryPingOfATcpSeriesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> writes;  // pings per write, 6 in all
    };
    const Case cases[] = {{"one by one", {1, 1, 1, 1, 1, 1}},
                          {"three together first", {3, 1, 1, 1}},
                          {"two together later", {1, 1, 2, 2}},
                          {"all together", {6}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementPeer peer(plainOptions());
        runtime::Runtime rt(2);
        const auto strand = rt.make_strand();
        auto connection = openRttSeries(rt, peer, strand);
        ASSERT_TRUE(connection);
        std::uint8_t next = 0;
        for (const std::uint8_t n : c.writes) {
            const auto to = static_cast<std::uint8_t>(next + n);
            const auto mismatches = rt.block_on(runtime::spawn(strand, pingsTogether(connection, next, to, 6)).join());
            ASSERT_TRUE(mismatches);
            EXPECT_EQ(*mismatches, "") << "pings " << int(next) << " to " << int(to) - 1;
            next = to;
        }
        EXPECT_TRUE(peer.waitForRecord([](const nlohmann::json& r) {
            return r["event"] == "transfer" && r["request"] == "rtt-tcp" && r["chunks"] == 6 && r["bytes"] == 6 * 32 &&
                   r["complete"] == true;
        })) << nlohmann::json(peer.records()).dump();
    }
}

// stop() ends the peer's answers also in the middle of a series that its echo thread serves:
// it returns, and a ping written after it gets no pong. Whether the late ping's write fails, its
// read meets the connection's end ("early eof": the session saw the halt and closed before its
// runtime stopped) or its deadline (the socket left open) is the stop's timing, not its promise.
TEST(MeasurementPeerTest, StopEndsATcpSeriesUnderWay) {
    MeasurementPeer peer(plainOptions());
    runtime::Runtime rt(2);
    const auto strand = rt.make_strand();
    auto connection = openRttSeries(rt, peer, strand);
    ASSERT_TRUE(connection);
    for (std::uint8_t i = 0; i < 3; ++i) {
        const auto mismatches = rt.block_on(runtime::spawn(strand, pingsTogether(connection, i, i + 1, 10)).join());
        ASSERT_TRUE(mismatches);
        EXPECT_EQ(*mismatches, "");
    }
    const auto before = std::chrono::steady_clock::now();
    peer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, tervane::testing::scaled(2s, 8s));
    auto late = [](std::shared_ptr<Connection> c) -> Task<std::string> {
        const auto ping = pingNumber(3);
        if (auto written = co_await c->stream().write_data(ping, false, runtime::deadline_after(1s)); !written) {
            co_return "write: " + written.error();
        }
        auto reader = c->stream().clone_reader();
        std::vector<std::uint8_t> pong(31);
        auto answered = co_await protocol::read_data(*reader, pong, runtime::deadline_after(300ms));
        co_return answered ? std::string("a pong came") : answered.error();
    };
    const auto outcome = rt.block_on(runtime::spawn(strand, late(connection)).join());
    ASSERT_TRUE(outcome);
    EXPECT_NE(*outcome, "a pong came");
}

// A UDP client whose every receive is bounded, so that a dropped answer cannot hang the test. An
// answer that must come is waited for with room for a loaded machine; one that must not come is
// looked for during a short window, which can miss a late wrong answer but never fails a right run.
struct UdpClient {
    static inline const std::chrono::milliseconds answerBound = tervane::testing::scaled(std::chrono::milliseconds(5000));
    static constexpr std::chrono::milliseconds silenceWindow{300};

    explicit UdpClient(std::uint16_t port) : socket(io), server(boost::asio::ip::make_address("127.0.0.1"), port) {
        socket.open(boost::asio::ip::udp::v4());
    }
    void send(std::uint32_t identifier) {
        zeptproto::Msg msg;
        msg.mutable_rtt_udp_request()->set_identifier(identifier);
        const std::string bytes = msg.SerializeAsString();
        socket.send_to(boost::asio::buffer(bytes), server);
    }
    std::optional<std::uint32_t> receive(std::chrono::milliseconds bound = answerBound) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
        timeval timeout{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::array<char, 64> buffer{};
        // A plain recv: Asio's own blocking receive would not honour SO_RCVTIMEO.
        const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
        zeptproto::Msg msg;
        if (n < 0 || !msg.ParseFromArray(buffer.data(), static_cast<int>(n)) || !msg.has_rtt_udp_response()) {
            return std::nullopt;
        }
        return msg.rtt_udp_response().identifier();
    }
    // The next `count` answers, each waited for; fewer if one does not come.
    std::vector<std::uint32_t> receiveAnswers(std::size_t count) {
        std::vector<std::uint32_t> answers;
        while (answers.size() < count) {
            const auto id = receive();
            if (!id) {
                break;
            }
            answers.push_back(*id);
        }
        return answers;
    }
    bool silent() { return !receive(silenceWindow); }
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint server;
};

TEST(MeasurementPeerTest, EchoesUdpRequestsAndCanDropOrReorderThem) {
    auto options = plainOptions();
    options.knobs.udpDrop = {2};
    options.knobs.udpDelay = {3};
    MeasurementPeer peer(options);
    UdpClient client(peer.udpPort());
    for (std::uint32_t id = 0; id < 6; ++id) {
        client.send(id);
        std::this_thread::sleep_for(5ms);
    }
    const auto answers = client.receiveAnswers(5);
    EXPECT_EQ(answers, (std::vector<std::uint32_t>{0, 1, 4, 3, 5}));
    EXPECT_TRUE(peer.waitForRecord([](const auto& r) { return r["event"] == "udp" && r["answer"] == "dropped" && r["identifier"] == 2; }));

    // Something that is no request is not answered.
    client.socket.send_to(boost::asio::buffer(std::string("\xff")), client.server);
    EXPECT_TRUE(client.silent());
    EXPECT_TRUE(peer.waitForRecord([](const auto& r) { return r["event"] == "udp" && r["answer"] == "ignored"; }));

    MeasurementPeer::Knobs knobs;
    knobs.udpDropAll = true;
    peer.setKnobs(knobs);
    client.send(7);
    EXPECT_TRUE(client.silent());
    EXPECT_TRUE(peer.waitForRecord(
        [](const auto& r) { return r["event"] == "udp" && r["answer"] == "dropped" && r["identifier"] == 7; }));
}

// Datagrams that come faster than they are answered wait in the socket and are all answered,
// in the order they came, each recorded after its answer; an empty datagram is no request and
// ends nothing.
TEST(MeasurementPeerTest, AnswersABurstOfUdpRequestsInOrder) {
    MeasurementPeer peer(plainOptions());
    UdpClient client(peer.udpPort());
    client.socket.send_to(boost::asio::buffer(std::string()), client.server);
    const std::uint32_t count = 50;
    for (std::uint32_t id = 0; id < count; ++id) {
        client.send(1000 + id);
    }
    const auto answers = client.receiveAnswers(count);
    EXPECT_TRUE(client.silent());
    std::vector<std::uint32_t> expected(count);
    std::iota(expected.begin(), expected.end(), 1000u);
    EXPECT_EQ(answers, expected);
    // The last answer's record follows the answer.
    EXPECT_TRUE(peer.waitForRecord([&](const auto& r) {
        return r["event"] == "udp" && r["answer"] == "sent" && r["identifier"] == 1000 + count - 1;
    }));
    std::vector<std::uint32_t> recorded;
    for (const auto& r : peer.records()) {
        if (r["event"] == "udp" && r["answer"] == "sent") {
            recorded.push_back(r["identifier"].get<std::uint32_t>());
        }
    }
    EXPECT_EQ(recorded, expected);
    EXPECT_TRUE(peer.waitForRecord([](const auto& r) { return r["event"] == "udp" && r["answer"] == "ignored" && r["bytes"] == 0; }));
}

// The forged UDP answers of the fault rules, with `times` counted per datagram: the rule's
// answers, then plain ones again.
TEST(MeasurementPeerTest, ForgesUdpAnswersAsManyTimesAsTheRuleSays) {
    struct Case {
        Fault fault;
        std::vector<std::vector<std::uint32_t>> answers;  // to requests 10, 11, 12
        const char* recorded;
    };
    const Case cases[] = {{Fault::Duplicate, {{10, 10}, {11, 11}, {12}}, "duplicate"},
                          {Fault::AnswerAhead, {{11}, {12}, {12}}, "answer-ahead"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(MeasurementPeer::faultName(c.fault));
        auto options = plainOptions();
        options.knobs.faults.push_back({Request::RttUdp, false, c.fault, "", 2});
        MeasurementPeer peer(options);
        UdpClient client(peer.udpPort());
        for (std::uint32_t id = 10; id < 13; ++id) {
            client.send(id);
            EXPECT_EQ(client.receiveAnswers(c.answers[id - 10].size()), c.answers[id - 10]) << "request " << id;
        }
        EXPECT_TRUE(client.silent());
        EXPECT_TRUE(peer.waitForRecord([&](const auto& r) {
            return r["event"] == "udp" && r["identifier"] == 11 && r["answer"] == c.recorded;
        }));
        EXPECT_TRUE(peer.waitForRecord([](const auto& r) {
            return r["event"] == "udp" && r["identifier"] == 12 && r["answer"] == "sent";
        }));
    }
}

// stop() ends the UDP side too: it returns, and a request sent after it gets no answer.
TEST(MeasurementPeerTest, StopEndsTheUdpAnswers) {
    MeasurementPeer peer(plainOptions());
    UdpClient client(peer.udpPort());
    client.send(1);
    EXPECT_EQ(client.receive(), std::optional<std::uint32_t>(1));
    peer.stop();
    client.send(2);
    EXPECT_TRUE(client.silent());
    peer.stop();  // again: nothing left to end
}

TEST(MeasurementPeerTest, RefusesAddressesOtherThanLoopback) {
    auto options = plainOptions();
    options.listenAddress = "0.0.0.0";
    EXPECT_THROW(MeasurementPeer peer(options), std::invalid_argument);
}

// The standalone program: the ports line, the port file, the record file and a clean end on
// SIGTERM (sent to the process this test started, by its handle).
TEST(MeasurementPeerProgramTest, PrintsItsPortsRecordsAndStops) {
    tervane::testing::TempDir dir;
    const std::string portFile = (dir / "ports").string();
    const std::string recordFile = (dir / "record.jsonl").string();
    Poco::Pipe output;
    auto handle = Poco::Process::launch(VYL_MEASUREMENT_PEER_BIN,
                                        {"--port", "0", "--udp-port", "0", "--port-file", portFile, "--record", recordFile},
                                        nullptr, &output, nullptr);
    Poco::PipeInputStream stream(output);
    std::string line;
    std::getline(stream, line);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(\{"tcp": (\d+), "udp": (\d+)\})"))) << line;
    const auto udpPort = static_cast<std::uint16_t>(std::stoi(match[2]));
    // The line goes to standard output first, then into the file.
    std::string fromFile;
    EXPECT_TRUE(tervane::testing::eventually([&] {
        std::ifstream in(portFile);
        fromFile.assign(std::istreambuf_iterator<char>(in), {});
        return !fromFile.empty() && fromFile.back() == '\n';
    })) << fromFile;
    EXPECT_EQ(fromFile, line + "\n");

    UdpClient client(udpPort);
    client.send(41);
    EXPECT_EQ(client.receive(), 41u);
    EXPECT_TRUE(tervane::testing::eventually([&] {
        std::ifstream in(recordFile);
        std::string recorded;
        while (std::getline(in, recorded)) {
            // The last line may still be being written.
            const auto event = nlohmann::json::parse(recorded, nullptr, false);
            if (!event.is_discarded() && event["event"] == "udp" && event["identifier"] == 41 &&
                event["answer"] == "sent") {
                return true;
            }
        }
        return false;
    }));

    Poco::Process::requestTermination(handle.id());
    EXPECT_EQ(handle.wait(), 0);
}

TEST(MeasurementPeerProgramTest, HelpListsEveryFlag) {
    Poco::Pipe output;
    auto handle = Poco::Process::launch(VYL_MEASUREMENT_PEER_BIN, {"--help"}, nullptr, &output, nullptr);
    Poco::PipeInputStream stream(output);
    const std::string help((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_EQ(handle.wait(), 0);
    for (const char* flag : {"--listen", "--port", "--udp-port", "--port-file", "--tls", "--cert", "--key",
                             "--generate-tls", "--ws", "--chunk-size", "--max-rtt-payload", "--secret", "--secret-file",
                             "--token-max-age", "--threads", "--refuse-token", "--fault", "--error-description",
                             "--downlink-rate", "--uplink-never-completes", "--udp-drop", "--udp-drop-all",
                             "--udp-delay", "--record", "--print", "--help"}) {
        EXPECT_NE(help.find(std::string(" ") + flag), std::string::npos) << flag;
    }
}

}  // namespace
