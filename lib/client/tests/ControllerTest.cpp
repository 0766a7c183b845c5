// The controller against the loopback server: finding the server, setting up one connection
// per runner on every transport, the set-up's errors with their texts, and the revival of
// runners whose connection the server killed.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <thread>

#include "EngineFixture.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/Ipv6Loopback.h"
#include "support/TimeFactor.h"

namespace {

using namespace engine_test;
using client::VarloController;
namespace asio = boost::asio;

const auto* const trustedForController = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

// A loopback port that nobody listens on, claimed so that no other test starts a server there.
std::uint16_t closedPort() { return tervane::testing::freeLoopbackPortBelowEphemeralRange(); }

// Takes connections (the kernel completes the handshake) and never says a word.
class SilentServer {
public:
    SilentServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
};

class ControllerOverTransport : public ::testing::TestWithParam<Transport> {};

TEST_P(ControllerOverTransport, OpensAndInitialisesOneConnectionPerRunnerAfterOneProbe) {
    runtime::Runtime rt(4);
    MeasurementPeer peer(peerOptions(GetParam()));
    auto controller = makeController(rt, settingsFor(peer, 4, 2));
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->runner_count(), 4u);
    EXPECT_EQ(controller->command_capacity(), 16u);
    EXPECT_EQ(controller->connection_data().server_addr, endpointOf(peer));
    if (isWs(GetParam())) {
        EXPECT_EQ(controller->connection_data().ws_url, "ws://127.0.0.1:" + std::to_string(peer.port()));
    } else {
        EXPECT_FALSE(controller->connection_data().ws_url);
    }
    EXPECT_EQ(controller->connection_data().udp_server_addr.port(), peer.udpPort());
    // The probe is a bare TCP connection that is closed (on TLS and WebSocket the server never
    // sees a handshake on it); then four initialised ones.
    EXPECT_EQ(recordsOf(peer, "init").size(), 4u);
    EXPECT_EQ(recordsOf(peer, "connection").size(), GetParam() == Transport::Tcp ? 5u : 4u);
    for (const auto& init : recordsOf(peer, "init")) {
        EXPECT_EQ(init["token"], "accepted");
    }
    // The random data is filled once, for the server's chunk size.
    const auto [made_for, size] = rt.block_on(
        [](protocol::SharedRandomData data) -> runtime::Task<std::pair<std::optional<std::uint32_t>, std::size_t>> {
            auto guard = co_await data->read();
            co_return std::pair{guard->chunksize, guard->bytes.size()};
        }(controller->random_data()));
    EXPECT_EQ(made_for, chunkSize);
    EXPECT_EQ(size, 64u * chunkSize);

    rt.block_on(controller->cleanup());
    EXPECT_TRUE(tervane::testing::eventually([&] {
        std::size_t quits = 0;
        for (const auto& r : recordsOf(peer, "close")) {
            quits += r["reason"] == "quit";
        }
        return quits == 4;
    }));
}

INSTANTIATE_TEST_SUITE_P(Transports, ControllerOverTransport,
                         ::testing::Values(Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss),
                         [](const auto& info) { return MeasurementPeer::transportName(info.param); });

TEST(VarloController, TheFirstAddressThatTakesTheProbeBecomesTheServer) {
    runtime::Runtime rt(2);
    MeasurementPeer peer(peerOptions());
    auto settings = settingsFor(peer, 1, 1);
    const asio::ip::tcp::endpoint refusing(asio::ip::make_address("127.0.0.1"), closedPort());
    settings.addresses = {refusing, endpointOf(peer)};
    auto controller = makeController(rt, settings);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->connection_data().server_addr, endpointOf(peer));
    rt.block_on(controller->cleanup());
}

// Each family filter leaves only its own family's addresses to try, on a machine without IPv6 too:
// an IPv4 server is not tried for IPv6 only, nor [::1] for IPv4 only (where trying it would end in
// a connection error of its own instead).
TEST(VarloController, AddressFilterLeavesOnlyTheAskedFamily) {
    runtime::Runtime rt(2);
    MeasurementPeer peer(peerOptions());
    auto settings = settingsFor(peer, 1, 1);
    settings.ipv6_only = true;
    EXPECT_EQ(setupError(rt, settings), "failed to connect to server: no address to try");
    EXPECT_TRUE(recordsOf(peer, "connection").empty()) << "no address is left to try";

    settings.ipv6_only = false;
    settings.ipv4_only = true;
    settings.addresses = {{asio::ip::make_address("::1"), closedPort()}};
    EXPECT_EQ(setupError(rt, settings), "failed to connect to server: no address to try");
}

TEST(VarloController, AddressFilterAndWebSocketAddressOfAnIpv6Server) {
    if (const auto& reason = tervane::testing::ipv6LoopbackUnavailable()) GTEST_SKIP() << *reason;
    runtime::Runtime rt(2);
    auto options = peerOptions(Transport::Ws);
    options.listenAddress = "::1";
    MeasurementPeer peer(options);
    auto settings = settingsFor(peer, 1, 1);
    settings.ipv4_only = true;
    EXPECT_EQ(setupError(rt, settings), "failed to connect to server: no address to try");
    EXPECT_TRUE(recordsOf(peer, "connection").empty()) << "no address is left to try";

    settings.ipv4_only = false;
    settings.ipv6_only = true;
    auto controller = makeController(rt, settings);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->connection_data().ws_url, "ws://[::1]:" + std::to_string(peer.port()));
    EXPECT_EQ(controller->ipv6_bind_addr(), "[::]:0");
    rt.block_on(controller->cleanup());
}

// Each set-up failure ends the creation with its text.
TEST(VarloController, SetUpErrorsGiveTheirTexts) {
    struct Case {
        const char* name;
        Transport transport;
        std::function<void(MeasurementPeer::Options&)> server;
        std::function<void(client::ControllerSettings&, const MeasurementPeer&)> client;
        std::string text;
        bool prefix = false;
        // With `prefix`: what the detail must hold.
        std::string detail = {};
    };
    const auto none = [](MeasurementPeer::Options&) {};
    const std::vector<Case> cases = {
        {"connection refused", Transport::Tcp, none,
         [](client::ControllerSettings& s, const MeasurementPeer&) {
             s.addresses = {{asio::ip::make_address("127.0.0.1"), closedPort()}};
         },
         "failed to connect to server (127.0.0.1:", true, "Connection refused)"},
        {"certificate of an unknown CA", Transport::Tls,
         [](MeasurementPeer::Options& o) { o.tls = TrustedTestCertificates::certificates().unknownCa(); },
         [](client::ControllerSettings&, const MeasurementPeer&) {}, "failed to establish TLS session: ", true,
         "certificate verify failed: unable to get local issuer certificate"},
        {"certificate for another host name", Transport::Tls,
         [](MeasurementPeer::Options& o) { o.tls = TrustedTestCertificates::certificates().wrongHost(); },
         [](client::ControllerSettings&, const MeasurementPeer&) {}, "failed to establish TLS session: ", true,
         "certificate verify failed: hostname mismatch"},
        {"configured host differs from the certificate", Transport::Tls, none,
         [](client::ControllerSettings& s, const MeasurementPeer&) { s.host = "not-the-server.invalid"; },
         "failed to establish TLS session: ", true, "certificate verify failed: hostname mismatch"},
        {"WebSocket refused over TCP", Transport::Tcp, none,
         [](client::ControllerSettings& s, const MeasurementPeer&) { s.use_websocket = true; },
         "failed to establish WebSocket connection: ", true, "; the server may not speak WebSocket, or may expect TLS)"},
        {"WebSocket refused over TLS", Transport::Tls, none,
         [](client::ControllerSettings& s, const MeasurementPeer&) { s.use_websocket = true; },
         "failed to establish WebSocket connection: ", true, " over TLS; the server may not speak WebSocket)"},
        {"plain TCP against a TLS server", Transport::Tls, none,
         [](client::ControllerSettings& s, const MeasurementPeer&) { s.use_tls = false; },
         "failed to read proto message: ", true,
         " over plain TCP; the server may expect TLS or WebSocket)"},
        {"initialisation refused with a description", Transport::Tcp,
         [](MeasurementPeer::Options& o) { o.knobs.faults.push_back({Request::Init, false, Fault::ErrorAnswer, "server is full"}); },
         [](client::ControllerSettings&, const MeasurementPeer&) {}, "server is full"},
        {"token refused", Transport::Tcp, [](MeasurementPeer::Options& o) { o.knobs.refuseToken = true; },
         [](client::ControllerSettings&, const MeasurementPeer&) {}, "invalid token"},
        {"token signed with an empty key refused", Transport::Tcp,
         [](MeasurementPeer::Options& o) { o.knobs.refuseToken = true; },
         [](client::ControllerSettings& s, const MeasurementPeer&) { s.token_origin = client::TokenOrigin::SignedWithEmptyKey; },
         "invalid token (no key was given and the server checks tokens: the token was signed with an empty key)"},
        {"initialisation never answered", Transport::Tcp,
         [](MeasurementPeer::Options& o) { o.knobs.faults.push_back({Request::Init, false, Fault::Stall}); },
         [](client::ControllerSettings&, const MeasurementPeer&) {},
         "failed to read proto message: deadline has elapsed (no answer from 127.0.0.1:", true,
         " to the initialisation within 2 s)"},
        {"buffer multiplier zero", Transport::Tcp, none,
         [](client::ControllerSettings& s, const MeasurementPeer&) { s.buffer_multiplier = 0; },
         "buffer multiplier can not be zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt(2);
        auto options = peerOptions(c.transport);
        c.server(options);
        MeasurementPeer peer(options);
        auto settings = settingsFor(peer, 2, 2);
        // A measurement server that takes a WebSocket request for a message waits for the
        // rest of it: the handshake ends at this limit.
        settings.limits.connect = 1s;
        c.client(settings, peer);
        const auto started = std::chrono::steady_clock::now();
        const std::string error = setupError(rt, settings);
        if (c.prefix) {
            EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
            EXPECT_GT(error.size(), c.text.size()) << "the TLS or WebSocket detail follows";
            EXPECT_NE(error.find(c.detail), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, c.text);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s + tervane::testing::scaled(4s));
    }
}

// A server that takes the connection and then says nothing holds neither handshake forever.
TEST(VarloController, SilentServerEndsEachHandshakeAtTheConnectLimit) {
    struct Case {
        const char* name;
        bool tls;
        bool ws;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"TLS handshake", true, false,
         "timeout while connecting to server: deadline has elapsed (no TLS answer from 127.0.0.1:"},
        {"WebSocket handshake", false, true, "failed to establish WebSocket connection: deadline has elapsed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt(2);
        SilentServer silent;
        client::ControllerSettings settings;
        settings.addresses = {{asio::ip::make_address("127.0.0.1"), silent.port()}};
        settings.host = "localhost";
        settings.downlink_connections = 1;
        settings.uplink_connections = 1;
        settings.use_tls = c.tls;
        settings.use_websocket = c.ws;
        settings.limits.connect = 300ms;
        const auto started = std::chrono::steady_clock::now();
        const std::string error = setupError(rt, settings);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
        if (c.tls) {
            EXPECT_NE(error.find("the server may not speak TLS)"), std::string::npos) << error;
        }
        // At the limit set, not at the built-in one.
        EXPECT_GE(took, settings.limits.connect);
        EXPECT_LT(took, client::ControllerLimits{}.connect);
    }
}

TEST(VarloController, RevivesARunnerWhoseConnectionTheServerKilledUnderTheSameIndex) {
    runtime::Runtime rt(4);
    auto options = peerOptions();
    // One connection's pretest breaks off mid-chunk; the three others complete theirs.
    options.knobs.faults.push_back({Request::DownlinkPretest, true, Fault::CloseInChunk, "", 1});
    MeasurementPeer peer(options);
    auto settings = settingsFor(peer);
    // Room for the three sound pretests on a loaded machine: a runner whose pass outlasts the
    // pretest's deadline ends, and is revived, too.
    settings.procedure_limits.grace = tervane::testing::scaled(5s);
    auto controller = makeController(rt, settings);
    ASSERT_TRUE(controller);
    auto pretest = rt.block_on(controller->downlink_pretest(200ms));
    ASSERT_TRUE(pretest) << "a runner's failed pretest alone does not fail the pretest: " << pretest.error();
    EXPECT_GE(*pretest, 3u);
    EXPECT_EQ(controller->runners_started(), 4u);

    // The killed runner has ended; the next step sets it up again and all four take part.
    ASSERT_TRUE(tervane::testing::eventually([&] { return recordsOf(peer, "close").size() >= 2; }));
    std::this_thread::sleep_for(100ms);
    auto again = rt.block_on(controller->downlink_pretest(200ms));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(controller->runners_started(), 5u);
    EXPECT_EQ(recordsOf(peer, "init").size(), 5u);
    EXPECT_EQ(recordsOf(peer, "request", "downlink-pretest").size() >= 8, true);
    rt.block_on(controller->cleanup());
}

TEST(VarloController, ARunnerThatCannotBeRevivedFailsTheStepWithItsSetUpText) {
    runtime::Runtime rt(4);
    auto options = peerOptions();
    options.knobs.faults.push_back({Request::DownlinkTest, true, Fault::CloseInChunk, "", 1});
    MeasurementPeer peer(options);
    auto controller = makeController(rt, settingsFor(peer, 2, 2));
    ASSERT_TRUE(controller);
    auto test = rt.block_on(controller->downlink_test(500ms, nullptr));
    ASSERT_FALSE(test) << "a runner's failed test fails the step";
    EXPECT_FALSE(test.error().empty());

    auto knobs = options.knobs;
    knobs.faults.clear();
    knobs.refuseToken = true;
    peer.setKnobs(knobs);
    ASSERT_TRUE(tervane::testing::eventually([&] { return recordsOf(peer, "close").size() >= 2; }));
    std::this_thread::sleep_for(100ms);
    auto next = rt.block_on(controller->uplink_pretest(200ms));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "invalid token");
    rt.block_on(controller->cleanup());
}

// A runner that sees a stop between two commands ends before it takes the next one on: the
// step it leaves gets only its end notice. The notices are put into the queue here, as the
// runners send them (step 0, the runner's index and incarnation), before the step goes out, so
// that every runner of the step has left it. Such a step measured nothing: it fails, with the
// stop's text when a stop was requested, and never hands back an empty part.
TEST(VarloController, AStepThatEveryRunnerLeftWithoutTakingItOnFails) {
    using Step = std::function<std::optional<std::string>(runtime::Runtime&, VarloController&)>;
    const auto error = [](const auto& outcome) { return outcome ? std::nullopt : std::optional(outcome.error()); };
    const std::pair<const char*, Step> steps[] = {
        {"downlink pretest", [&](auto& rt, auto& c) { return error(rt.block_on(c.downlink_pretest(200ms))); }},
        {"uplink pretest", [&](auto& rt, auto& c) { return error(rt.block_on(c.uplink_pretest(200ms))); }},
        {"downlink test", [&](auto& rt, auto& c) { return error(rt.block_on(c.downlink_test(200ms, nullptr))); }},
        {"uplink test", [&](auto& rt, auto& c) { return error(rt.block_on(c.uplink_test(200ms, nullptr))); }},
        {"TCP pings",
         [&](auto& rt, auto& c) {
             shared::client::RttTcpPingParams params;
             params.num_pings = 3;
             params.ping_interval = 10ms;
             params.timebox = 1s;
             params.payload_size = 5;
             return error(rt.block_on(c.rtt_tcp_ping(params, nullptr)));
         }},
    };
    MeasurementPeer peer(peerOptions());
    for (const bool stopped : {true, false}) {
        for (const auto& [name, step] : steps) {
            SCOPED_TRACE(std::string(name) + (stopped ? " after a stop" : " without a stop"));
            runtime::Runtime rt(4);
            auto settings = settingsFor(peer, 2, 2);
            const auto flag = std::make_shared<std::atomic<bool>>(false);
            settings.stop_condition = shared::stopcondition::StopCondition(flag, std::nullopt);
            auto controller = makeController(rt, settings);
            ASSERT_TRUE(controller);
            for (std::uint8_t runner = 0; runner < 2; ++runner) {
                (void)controller->feedback_sender().send(client::RunnerFeedback{0, runner, runner + 1u, std::nullopt});
            }
            flag->store(stopped);
            EXPECT_EQ(step(rt, *controller),
                      stopped ? "aborted on timeout or user request" : "runner 0 ended before it completed its task");
            flag->store(true);
            rt.block_on(controller->cleanup());
        }
    }
}

TEST(VarloController, NoRunnersWhenBothConnectionCountsAreZero) {
    runtime::Runtime rt(2);
    MeasurementPeer peer(peerOptions());
    auto controller = makeController(rt, settingsFor(peer, 0, 0));
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->runner_count(), 0u);
    EXPECT_EQ(controller->command_capacity(), 1u);
    auto pretest = rt.block_on(controller->downlink_pretest(100ms));
    ASSERT_FALSE(pretest);
    EXPECT_EQ(pretest.error(), "no runner takes part in the step");
    rt.block_on(controller->cleanup());
}

}  // namespace
