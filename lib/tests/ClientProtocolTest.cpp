// The client's test procedures against the loopback measurement server, over real sockets: what
// they send, what they make of the server's answers, and how each ends when the server
// misbehaves, stalls or is stopped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/MeasurementPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "protocol/ClientProtocol.h"
#include "protocol/ClientTransport.h"
#include "runtime/Spawn.h"
#include "support/Eventually.h"
#include "support/TimeFactor.h"

namespace {

using namespace std::chrono_literals;
using protocol::ClientProtocol;
using protocol::ProcedureLimits;
using protocol::SharedRandomData;
using runtime::Task;
using shared::Duration;
using tervane::testing::MeasurementPeer;
using tervane::testing::TrustedTestCertificates;
using Transport = MeasurementPeer::Transport;
using Fault = MeasurementPeer::Fault;
using Request = MeasurementPeer::Request;
using SteadyClock = std::chrono::steady_clock;

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

constexpr std::uint32_t chunkSize = 8192;
constexpr const char* secret = "procedure-test-secret";

bool isWs(Transport t) { return t == Transport::Ws || t == Transport::Wss; }
bool isTls(Transport t) { return t == Transport::Tls || t == Transport::Wss; }

MeasurementPeer::Options peerOptions(Transport transport) {
    MeasurementPeer::Options options;
    options.transport = transport;
    options.chunkSize = chunkSize;
    options.maxRttPayload = 600;
    options.secret = secret;
    options.threads = 2;
    if (isTls(transport)) {
        options.tls = TrustedTestCertificates::certificates().server();
    }
    return options;
}

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    return MeasurementPeer::transportName(info.param);
}

struct ClientOptions {
    SharedRandomData random;  // null: one of the client's own
    Duration progressInterval = 100ms;
    ProcedureLimits limits;
    std::uint32_t multiplier = 64;
};

// One measurement connection to the peer and its protocol object; procedures run on the
// connection's strand.
class Client {
public:
    Client(runtime::Runtime& rt, const MeasurementPeer& peer, ClientOptions options = {})
        : rt_(rt), strand_(rt.make_strand()), stopFlag(std::make_shared<std::atomic<bool>>(false)) {
        protocol::ClientStreamOptions stream;
        stream.host = "localhost";
        stream.use_tls = isTls(peer.transport());
        if (stream.use_tls) {
            stream.tls_context = protocol::TlsClientContext::create(false).value();
        }
        if (isWs(peer.transport())) {
            stream.ws_url = peer.wsUrl();
        }
        const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address(peer.listenAddress()), peer.port());
        auto opened = rt.block_on(protocol::open_client_stream(strand_, server, std::move(stream)));
        if (!opened) {
            throw std::runtime_error("connect: " + opened.error());
        }
        random = options.random ? options.random : protocol::make_random_data();
        auto made = ClientProtocol::create(std::move(*opened), shared::tokenhelper::ZeptToken::from_secret(secret).value(),
                                           options.multiplier, random, options.progressInterval,
                                           shared::stopcondition::StopCondition(stopFlag, std::nullopt), options.limits);
        if (!made) {
            throw std::runtime_error("create: " + made.error());
        }
        protocol_.emplace(std::move(*made));
    }

    // Runs `f(protocol)` (a procedure) on the connection's strand and waits for its result.
    template <class F>
    auto run(F f) {
        auto joined = rt_.block_on(runtime::spawn(strand_, f(*protocol_)).join());
        if (!joined) {
            throw std::runtime_error("procedure task: " + joined.error().to_string());
        }
        return std::move(*joined);
    }

    void init() {
        auto done = run([](ClientProtocol& p) { return p.measurement_init(); });
        ASSERT_TRUE(done) << done.error();
    }

    ClientProtocol& protocol() { return *protocol_; }
    void stop() { stopFlag->store(true); }

    SharedRandomData random;

private:
    runtime::Runtime& rt_;
    runtime::Strand strand_;
    std::optional<ClientProtocol> protocol_;

public:
    std::shared_ptr<std::atomic<bool>> stopFlag;
};

std::vector<nlohmann::json> recordsOf(const MeasurementPeer& peer, const std::string& event, const std::string& request = {}) {
    std::vector<nlohmann::json> found;
    for (const auto& r : peer.records()) {
        if (r["event"] == event && (request.empty() || r.value("request", "") == request)) {
            found.push_back(r);
        }
    }
    return found;
}

// The first record of `event` for `request`, once the peer has written it (a transfer is
// recorded after its last write, which may be after the client is done).
nlohmann::json awaitRecord(const MeasurementPeer& peer, const std::string& event, const std::string& request) {
    const bool found = peer.waitForRecord([&](const nlohmann::json& r) {
        return r["event"] == event && r.value("request", "") == request;
    });
    if (!found) {
        throw std::runtime_error("no " + event + " record for " + request);
    }
    return recordsOf(peer, event, request).at(0);
}

// Thread-safe collection of progress values (callbacks run on other threads).
template <class T>
struct Collected {
    std::mutex mutex;
    std::vector<T> values;
    void add(T value) {
        std::lock_guard lock(mutex);
        values.push_back(std::move(value));
    }
    std::vector<T> get() {
        std::lock_guard lock(mutex);
        return values;
    }
};

// A copy of the shared random data, taken under its read lock.
protocol::RandomData snapshot(runtime::Runtime& rt, const SharedRandomData& random) {
    return rt.block_on([](SharedRandomData r) -> Task<protocol::RandomData> {
        auto data = co_await r->read();
        co_return *data;
    }(random));
}

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------------------------
// Initialisation

class InitTest : public ::testing::TestWithParam<Transport> {};

TEST_P(InitTest, FillsTheSharedBufferOnceAndRecordsTheServersValues) {
    MeasurementPeer peer(peerOptions(GetParam()));
    runtime::Runtime rt(4);
    Client first(rt, peer);
    EXPECT_FALSE(first.protocol().initialized());
    EXPECT_EQ(first.protocol().chunksize(), 0u);

    auto info = first.run([](ClientProtocol& p) { return p.measurement_init(); });
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(first.protocol().initialized());
    EXPECT_EQ(first.protocol().chunksize(), chunkSize);
    EXPECT_EQ(first.protocol().max_rtt_payload_bytes(), 600u);
    EXPECT_EQ(first.protocol().connection().chunk_buffer().size(), chunkSize - 1);
    ASSERT_TRUE(info->has_value());
    const auto& local = first.protocol().connection().stream().addr_data().local_addr;
    EXPECT_EQ((*info)->remote_ip, "127.0.0.1");
    EXPECT_EQ((*info)->remote_port, local.port());
    EXPECT_EQ((*info)->server_ip, "127.0.0.1");
    EXPECT_EQ((*info)->server_port, peer.port());

    const protocol::Bytes filled = snapshot(rt, first.random).bytes;
    EXPECT_EQ(filled.size(), 64u * chunkSize);
    EXPECT_EQ(snapshot(rt, first.random).chunksize, chunkSize);

    // A second connection of the run shares the buffer and leaves it as it is.
    ClientOptions shared;
    shared.random = first.random;
    Client second(rt, peer, shared);
    second.init();
    EXPECT_TRUE(second.protocol().initialized());
    EXPECT_EQ(snapshot(rt, second.random).bytes, filled);

    const auto inits = recordsOf(peer, "init");
    ASSERT_EQ(inits.size(), 2u);
    const auto token = shared::tokenhelper::ZeptToken::from_secret(secret).value();
    for (const auto& init : inits) {
        EXPECT_EQ(init["protocol_version"], "0.1.0");
        EXPECT_EQ(init["token"], "accepted");
        EXPECT_EQ(init["hmac_bytes"], 32);
    }
}

INSTANTIATE_TEST_SUITE_P(AllTransports, InitTest,
                         ::testing::Values(Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss), transportName);

TEST(ClientProtocolInit, RefusedTokenGivesTheServersDescription) {
    auto options = peerOptions(Transport::Tcp);
    options.knobs.refuseToken = true;
    MeasurementPeer peer(options);
    runtime::Runtime rt(2);
    Client client(rt, peer);
    auto info = client.run([](ClientProtocol& p) { return p.measurement_init(); });
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "invalid token");
    EXPECT_TRUE(client.protocol().token_refused()) << "the status tells it from another refusal";
    EXPECT_FALSE(client.protocol().initialized());
    EXPECT_FALSE(snapshot(rt, client.random).filled());
}

TEST(ClientProtocolInit, ZeroBufferMultiplierIsRefused) {
    MeasurementPeer peer(peerOptions(Transport::Tcp));
    runtime::Runtime rt(2);
    ClientOptions options;
    options.multiplier = 0;
    try {
        Client client(rt, peer, options);
        ADD_FAILURE() << "made a protocol object with multiplier 0";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "create: buffer multiplier can not be zero");
    }
}

TEST(ClientProtocolInit, BufferAboveThirtyTwoMebibytesIsRefused) {
    auto options = peerOptions(Transport::Tcp);
    options.chunkSize = (1u << 19) + 1;  // 64 of them pass 32 MiB by 64 bytes
    MeasurementPeer peer(options);
    runtime::Runtime rt(2);
    Client client(rt, peer);
    auto info = client.run([](ClientProtocol& p) { return p.measurement_init(); });
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "allocation would exceed maximum allowed buffer size, aborting");
    EXPECT_FALSE(client.protocol().initialized());
    EXPECT_TRUE(snapshot(rt, client.random).bytes.empty());
}

// A later connection of the run whose server announces another chunk size would take its chunks
// from a buffer made for the first one: it is refused, and the buffer stays as it was.
TEST(ClientProtocolInit, LaterConnectionWithAnotherChunkSizeIsRefused) {
    struct Case {
        const char* name;
        std::uint32_t later;
    };
    for (const Case& c : {Case{"larger", 4 * chunkSize}, Case{"smaller", chunkSize / 2}}) {
        SCOPED_TRACE(c.name);
        MeasurementPeer peer(peerOptions(Transport::Tcp));
        runtime::Runtime rt(2);
        Client first(rt, peer);
        first.init();
        const protocol::Bytes filled = snapshot(rt, first.random).bytes;

        MeasurementPeer::Knobs knobs;
        knobs.chunkSize = c.later;
        peer.setKnobs(knobs);
        ClientOptions shared;
        shared.random = first.random;
        Client later(rt, peer, shared);
        auto info = later.run([](ClientProtocol& p) { return p.measurement_init(); });
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), "chunk size " + std::to_string(c.later) +
                                    " announced by the server differs from the chunk size 8192 of the shared random data");
        EXPECT_FALSE(later.protocol().initialized());
        EXPECT_EQ(later.protocol().chunksize(), 0u);
        EXPECT_EQ(snapshot(rt, first.random).bytes, filled);
        EXPECT_EQ(snapshot(rt, first.random).chunksize, chunkSize);
    }
}

// ---------------------------------------------------------------------------------------------
// The procedures on every transport

class ProcedureTest : public ::testing::TestWithParam<Transport> {};

TEST_P(ProcedureTest, PretestPassesDoubleUntilTheDurationHasPassed) {
    MeasurementPeer peer(peerOptions(GetParam()));
    runtime::Runtime rt(4);
    Client client(rt, peer);
    client.init();

    struct Case {
        const char* name;
        Request request;
        bool uplink;
    };
    for (const Case& c : {Case{"downlink-pretest", Request::DownlinkPretest, false},
                          Case{"uplink-pretest", Request::UplinkPretest, true}}) {
        SCOPED_TRACE(c.name);
        peer.clearRecords();
        const auto started = SteadyClock::now();
        auto result = c.uplink ? client.run([](ClientProtocol& p) { return p.uplink_pretest(300ms); })
                               : client.run([](ClientProtocol& p) { return p.downlink_pretest(300ms); });
        const auto took = SteadyClock::now() - started;
        ASSERT_TRUE(result) << result.error();
        const auto requests = recordsOf(peer, "request", c.name);
        ASSERT_GE(requests.size(), 2u);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i]["count"], std::uint64_t(1) << i) << "pass " << i;
        }
        EXPECT_EQ(*result, requests.back()["count"]);
        // Every pass is completed, the last one included.
        EXPECT_TRUE(tervane::testing::eventually(
            [&] { return recordsOf(peer, "transfer", c.name).size() >= requests.size(); }));
        const auto transfers = recordsOf(peer, "transfer", c.name);
        ASSERT_EQ(transfers.size(), requests.size());
        for (std::size_t i = 0; i < transfers.size(); ++i) {
            EXPECT_EQ(transfers[i]["chunks"], requests[i]["count"]);
            EXPECT_TRUE(transfers[i]["complete"]);
        }
        EXPECT_GE(took, 300ms);
    }
}

TEST_P(ProcedureTest, DownlinkReturnsWhatTheServerSent) {
    auto options = peerOptions(GetParam());
    options.knobs.downlinkRateBps = 200e6;
    MeasurementPeer peer(options);
    runtime::Runtime rt(4);
    // The grace is the room the client has to drain what the server sent in the 2 s.
    ClientOptions clientOptions;
    clientOptions.limits.grace = tervane::testing::scaled(clientOptions.limits.grace);
    Client client(rt, peer, clientOptions);
    client.init();

    Collected<protocol::TestResult> samples;
    auto result = client.run([&](ClientProtocol& p) {
        return p.downlink_test(2s, [&](Duration elapsed, std::uint64_t bytes) { samples.add({elapsed, bytes}); });
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(recordsOf(peer, "request", "downlink-test").at(0)["seconds"], 2);
    const auto transfer = awaitRecord(peer, "transfer", "downlink-test");
    EXPECT_TRUE(transfer["complete"]);
    EXPECT_EQ(result->second, transfer["bytes"].get<std::uint64_t>());
    EXPECT_EQ(result->second % chunkSize, 0u);
    const double serverSeconds = transfer["duration_ns"].get<double>() / 1e9;
    EXPECT_NEAR(seconds(result->first), serverSeconds, seconds(tervane::testing::scaled(500ms)));
    EXPECT_FALSE(client.protocol().connection().shut_down());

    // Every sample reached the callback before the test returned; the last one is the result.
    // One sample per 100 ms interval of a transfer that may take up to 4 s to drain.
    const auto got = samples.get();
    ASSERT_GE(got.size(), 10u);
    EXPECT_LE(got.size(), static_cast<std::size_t>(tervane::testing::scaled(4s) / 100ms));
    EXPECT_EQ(got.back(), *result);
    for (std::size_t i = 1; i < got.size(); ++i) {
        EXPECT_GT(got[i].first, got[i - 1].first);
        EXPECT_GT(got[i].second, got[i - 1].second);
    }
}

TEST_P(ProcedureTest, UplinkReturnsTheServersCountsFromItsNotifications) {
    MeasurementPeer peer(peerOptions(GetParam()));
    runtime::Runtime rt(4);
    Client client(rt, peer);
    client.init();

    Collected<protocol::TestResult> notified;
    auto result = client.run([&](ClientProtocol& p) {
        return p.uplink_test(1s, [&](Duration elapsed, std::uint64_t bytes) { notified.add({elapsed, bytes}); });
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(recordsOf(peer, "request", "uplink-test").at(0)["progress_update_ms"], 100);
    const auto transfer = awaitRecord(peer, "transfer", "uplink-test");
    EXPECT_TRUE(transfer["complete"]);
    EXPECT_EQ(result->second, transfer["bytes"].get<std::uint64_t>());
    EXPECT_EQ(result->second, transfer["chunks"].get<std::uint64_t>() * chunkSize);
    const auto got = notified.get();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.back(), *result);
    EXPECT_GE(result->first, 900ms);
    EXPECT_LT(result->first, 3s);
}

TEST_P(ProcedureTest, TenPingsGiveTenRoundTrips) {
    MeasurementPeer peer(peerOptions(GetParam()));
    runtime::Runtime rt(4);
    Client client(rt, peer);
    client.init();

    // Each pause is armed just before its ping's send time is taken: a ping leaves an interval
    // after the one before, less the moment between the two; a tenth of the interval holds it.
    const Duration interval = tervane::testing::scaled(10ms);
    std::atomic<std::uint32_t> reported{0};
    auto result = client.run([&](ClientProtocol& p) {
        return p.rtt_tcp_ping(10, 32, interval, tervane::testing::scaled(5s), [&](std::uint32_t done) {
            std::uint32_t seen = reported.load();
            while (done > seen && !reported.compare_exchange_weak(seen, done)) {
            }
        });
    });
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 10u);
    for (std::size_t k = 0; k < result->size(); ++k) {
        const auto [time, rtt] = (*result)[k];
        EXPECT_GT(rtt, Duration::zero()) << k;
        EXPECT_LT(rtt, tervane::testing::scaled(1s)) << k;
        if (k > 0) {
            EXPECT_GE(time - (*result)[k - 1].first, interval - interval / 10) << k;
        }
    }
    EXPECT_EQ(recordsOf(peer, "request", "rtt-tcp").at(0)["payload_size"], 32);
    const auto transfer = awaitRecord(peer, "transfer", "rtt-tcp");
    EXPECT_EQ(transfer["chunks"], 10);
    EXPECT_EQ(transfer["bytes"], 10 * 32);
    EXPECT_TRUE(transfer["complete"]);
    EXPECT_TRUE(tervane::testing::eventually([&] { return reported.load() == 10; }, 2s));
}

INSTANTIATE_TEST_SUITE_P(AllTransports, ProcedureTest,
                         ::testing::Values(Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss), transportName);

// ---------------------------------------------------------------------------------------------
// Edge cases of single procedures (one transport: the rules do not depend on it)

TEST(ClientProtocolPretest, ZeroDurationSendsNoRequest) {
    MeasurementPeer peer(peerOptions(Transport::Tcp));
    runtime::Runtime rt(2);
    Client client(rt, peer);
    client.init();
    peer.clearRecords();
    auto down = client.run([](ClientProtocol& p) { return p.downlink_pretest(0s); });
    auto up = client.run([](ClientProtocol& p) { return p.uplink_pretest(0s); });
    ASSERT_TRUE(down && up);
    EXPECT_EQ(*down, 0u);
    EXPECT_EQ(*up, 0u);
    EXPECT_TRUE(recordsOf(peer, "request").empty());
}

// The last pass of a pretest moves as much as all passes before it: when its rate falls, it may
// run past the pretest's deadline (2 × duration + grace). While its chunks keep coming within a
// grace of each other it completes; a server that trickles them ends it at twice the deadline.
TEST(ClientProtocolPretest, ALastPassStillMovingPastTheDeadlineCompletes) {
    // In units of a scaled eighth of a second: a pretest of 2 with a grace of 8, its deadline at 12
    // and its bound at 24. The passes of 1, 2 and 4 chunks go at once, within the pretest's 2;
    // from the pass of 8 on, the server sends one chunk every `spacing`, within a grace of the one
    // before with room to spare: 8 chunks 2 apart end past the deadline, 8 chunks 4 apart past
    // the bound.
    const Duration unit = tervane::testing::scaled(125ms);
    const Duration duration = 2 * unit;
    const Duration grace = 8 * unit;
    const Duration deadline = 2 * duration + grace;
    const Duration bound = 2 * deadline;
    constexpr std::uint32_t slowFrom = 8;
    struct Case {
        const char* name;
        Duration spacing;
        bool completes;
    };
    const Case cases[] = {
        {"8 chunks 2 apart, ending past the deadline", 2 * unit, true},
        {"8 chunks 4 apart, which would end past the bound", 4 * unit, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementPeer peer(peerOptions(Transport::Tcp));
        runtime::Runtime rt(2);
        ClientOptions clientOptions;
        clientOptions.limits.grace = grace;
        Client client(rt, peer, clientOptions);
        client.init();
        peer.setObserver([&](const nlohmann::json& r) {
            if (r["event"] == "request" && r.value("request", "") == "downlink-pretest" && r["count"] == slowFrom) {
                MeasurementPeer::Knobs knobs;
                knobs.downlinkRateBps = chunkSize * 8 / std::chrono::duration<double>(c.spacing).count();
                peer.setKnobs(knobs);
            }
        });
        const auto started = SteadyClock::now();
        auto result = client.run([&](ClientProtocol& p) { return p.downlink_pretest(duration); });
        const auto took = SteadyClock::now() - started;
        peer.setObserver({});
        if (c.completes) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, slowFrom);
            EXPECT_GT(took, deadline) << "past the pretest's deadline";
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), protocol::textReadTimedOut);
            EXPECT_GE(took, bound);
            EXPECT_LT(took, bound + tervane::testing::scaled(2s));
        }
    }
}

TEST(ClientProtocolDownlink, EveryChunkIsASampleWithAZeroInterval) {
    auto options = peerOptions(Transport::Tcp);
    options.knobs.downlinkRateBps = 50e6;
    MeasurementPeer peer(options);
    runtime::Runtime rt(2);
    ClientOptions clientOptions;
    clientOptions.progressInterval = 0ms;
    Client client(rt, peer, clientOptions);
    client.init();
    Collected<protocol::TestResult> samples;
    // 1.6 s asks the server for whole seconds only.
    auto result = client.run([&](ClientProtocol& p) {
        return p.downlink_test(1600ms, [&](Duration elapsed, std::uint64_t bytes) { samples.add({elapsed, bytes}); });
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(recordsOf(peer, "request", "downlink-test").at(0)["seconds"], 1);
    const auto transfer = awaitRecord(peer, "transfer", "downlink-test");
    const auto got = samples.get();
    EXPECT_EQ(got.size(), transfer["chunks"].get<std::size_t>());
    EXPECT_EQ(got.size() * chunkSize, result->second);
}

// A server still sending at the grace limit: the test ends with its first chunk at or after the
// limit, returns the values so far, and leaves the connection shut down; a chunk that would come
// only after the reads' bound ends the test with a time-out instead.
TEST(ClientProtocolDownlink, GraceLimitEndsTheTestWithItsValues) {
    // A test of 1 s, its grace limit at 1 s + grace and its reads bounded at 1 s + 2 × grace. The
    // server sends on past its second, one chunk per spacing: the second chunk leaves a third of a
    // grace after the limit, or half a grace after the bound. The grace is room: the server's
    // clock starts before the client's by the answer's way, and a loaded machine reads late.
    const Duration duration = 1s;
    const Duration grace = tervane::testing::scaled(750ms);
    const Duration graceLimit = duration + grace;
    const Duration readBound = duration + 2 * grace;
    struct Case {
        const char* name;
        Duration secondChunk;
        bool timesOut;
    };
    const Case cases[] = {
        {"second chunk between the limit and the bound", graceLimit + grace / 3, false},
        {"second chunk past the bound", readBound + grace / 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = peerOptions(Transport::Tcp);
        options.knobs.downlinkRateBps = chunkSize * 8 / std::chrono::duration<double>(c.secondChunk).count();
        options.knobs.downlinkOvertime = 1h;
        MeasurementPeer peer(options);
        runtime::Runtime rt(2);
        ClientOptions clientOptions;
        clientOptions.limits.grace = grace;
        clientOptions.progressInterval = 0ms;  // a sample at every chunk, at the instant it was read
        Client client(rt, peer, clientOptions);
        client.init();
        Collected<protocol::TestResult> samples;
        const auto started = SteadyClock::now();
        auto result = client.run([&](ClientProtocol& p) {
            return p.downlink_test(duration,
                                   [&](Duration elapsed, std::uint64_t bytes) { samples.add({elapsed, bytes}); });
        });
        const auto took = SteadyClock::now() - started;
        if (c.timesOut) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), protocol::textReadTimedOut);
            EXPECT_GE(took, readBound);
            EXPECT_LT(took, readBound + tervane::testing::scaled(1s));
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        // The first chunk before the limit, then the first read at or after it, whose values are
        // the result; it came before the reads' bound.
        const auto got = samples.get();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_LT(got[0].first, graceLimit);
        EXPECT_GE(result->first, graceLimit);
        EXPECT_LT(result->first, readBound + tervane::testing::scaled(1s));
        EXPECT_LE(result->first, took);
        EXPECT_EQ(*result, got.back());
        EXPECT_EQ(result->second, 2 * chunkSize);
        EXPECT_TRUE(client.protocol().connection().shut_down());
    }
}

// The uplink's result is the server's last notification, also when the notifications stop short
// of `completed`; only a server that says nothing before the grace limit fails the test.
TEST(ClientProtocolUplink, NotificationsThatNeverCompleteOrNeverCome) {
    // The grace is also the room the data has to drain in: writes are bounded at duration +
    // 2 × grace. The cases lie around the grace limit, duration + grace.
    const Duration duration = 500ms;
    const Duration grace = 1s;
    const Duration graceLimit = duration + grace;
    struct Case {
        const char* name;
        bool neverCompletes;
        bool noNotifications;
        Duration messageLimit;
        std::optional<std::string> error;
        bool valuesFromServer;
    };
    const Case cases[] = {
        // Notifications every 100 ms, none completed: the values at the first check after the
        // grace limit.
        {"never completes", true, false, 10s, std::nullopt, true},
        // Nothing within the message limit, which ends before the grace limit.
        {"silent, limit before grace", false, true, 700ms, std::string(protocol::textReadTimedOut), false},
        // Nothing, and the limit ends after the grace limit: the last values, (0, 0).
        {"silent, limit after grace", false, true, 2000ms, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementPeer peer(peerOptions(Transport::Tcp));
        runtime::Runtime rt(2);
        ClientOptions clientOptions;
        clientOptions.limits.grace = grace;
        clientOptions.limits.progress_message = c.messageLimit;
        Client client(rt, peer, clientOptions);
        client.init();
        MeasurementPeer::Knobs knobs;
        knobs.uplinkNeverCompletes = c.neverCompletes;
        knobs.uplinkNoNotifications = c.noNotifications;
        peer.setKnobs(knobs);
        const auto started = SteadyClock::now();
        auto result = client.run([&](ClientProtocol& p) { return p.uplink_test(duration, {}); });
        const auto took = SteadyClock::now() - started;
        // The wait that ends the test: the silent server's message limit, or the grace limit.
        const Duration end = c.noNotifications ? c.messageLimit : graceLimit;
        EXPECT_GE(took, end);
        EXPECT_LT(took, end + tervane::testing::scaled(1s));
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        if (c.valuesFromServer) {
            const auto transfer = awaitRecord(peer, "transfer", "uplink-test");
            EXPECT_EQ(result->second, transfer["bytes"].get<std::uint64_t>());
            EXPECT_GT(result->first, Duration::zero());
        } else {
            EXPECT_EQ(*result, (protocol::TestResult{Duration::zero(), 0}));
        }
    }
}

TEST(ClientProtocolRtt, SeriesEdgeCases) {
    struct Case {
        const char* name;
        std::uint32_t numPings;
        std::uint32_t payloadSize;
        Duration interval;
        Duration timebox;
        std::optional<std::string> error;
        // Pings the server saw, when the series runs.
        std::optional<std::uint32_t> pings;
    };
    const Case cases[] = {
        {"one-byte pings (the flag alone)", 5, 1, 5ms, 5s, std::nullopt, 5},
        {"two-byte pings (the index alone)", 5, 2, 5ms, 5s, std::nullopt, 5},
        {"payload size 0", 5, 0, 5ms, 5s, std::string("payload size must be at least one byte large"), std::nullopt},
        {"payload beyond the random data", 5, 64 * chunkSize + 2, 5ms, 5s,
         std::string("payload size exceeds preallocated buffer length"), std::nullopt},
        {"payload beyond the server's limit", 5, 601, 5ms, 5s,
         std::string("payload size exceeds the maximum of 600 bytes"), std::nullopt},
    };
    MeasurementPeer peer(peerOptions(Transport::Tcp));
    runtime::Runtime rt(2);
    Client client(rt, peer);
    client.init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearRecords();
        auto result = client.run([&](ClientProtocol& p) {
            return p.rtt_tcp_ping(c.numPings, c.payloadSize, c.interval, c.timebox, {});
        });
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->size(), *c.pings);
        const auto transfer = awaitRecord(peer, "transfer", "rtt-tcp");
        EXPECT_EQ(transfer["chunks"], *c.pings);
        EXPECT_EQ(transfer["bytes"], *c.pings * c.payloadSize);
    }
}

// The timebox ends the series: the ping whose successor would start after it is the last one,
// marked so. Interval and timebox grow together in a sanitizer build, where each ping's own
// work takes a good part of a 50 ms interval, so the count stays that of pings 0, 1 and 2.
TEST(ClientProtocolRtt, TimeboxMarksTheLastPing) {
    MeasurementPeer peer(peerOptions(Transport::Tcp));
    runtime::Runtime rt(2);
    Client client(rt, peer);
    client.init();
    const Duration interval = tervane::testing::scaled(50ms);
    const Duration timebox = tervane::testing::scaled(120ms);
    auto result = client.run([=](ClientProtocol& p) { return p.rtt_tcp_ping(10, 32, interval, timebox, {}); });
    ASSERT_TRUE(result) << result.error();
    EXPECT_GE(result->size(), 3u);
    EXPECT_LE(result->size(), 5u);
    const auto transfer = awaitRecord(peer, "transfer", "rtt-tcp");
    EXPECT_TRUE(transfer["complete"]);  // the server saw the flagged ping
    EXPECT_EQ(transfer["chunks"], result->size());
}

// ---------------------------------------------------------------------------------------------
// Tables over the procedures

enum class Proc { Init, DownlinkPretest, DownlinkTest, UplinkPretest, UplinkTest, RttTcp };

Request requestOf(Proc proc) {
    switch (proc) {
        case Proc::Init: return Request::Init;
        case Proc::DownlinkPretest: return Request::DownlinkPretest;
        case Proc::DownlinkTest: return Request::DownlinkTest;
        case Proc::UplinkPretest: return Request::UplinkPretest;
        case Proc::UplinkTest: return Request::UplinkTest;
        case Proc::RttTcp: return Request::RttTcp;
    }
    return Request::Init;
}

template <class T>
std::optional<std::string> errorOf(const shared::Expected<T>& outcome) {
    if (outcome) {
        return std::nullopt;
    }
    return outcome.error();
}

// Runs one procedure with `duration` (the pings: a timebox of it, 1000 pings 10 ms apart) and
// gives its error text, or nothing.
std::optional<std::string> runProcedure(Client& client, Proc proc, Duration duration) {
    switch (proc) {
        case Proc::Init: return errorOf(client.run([](ClientProtocol& p) { return p.measurement_init(); }));
        case Proc::DownlinkPretest:
            return errorOf(client.run([=](ClientProtocol& p) { return p.downlink_pretest(duration); }));
        case Proc::DownlinkTest:
            return errorOf(client.run([=](ClientProtocol& p) { return p.downlink_test(duration, {}); }));
        case Proc::UplinkPretest:
            return errorOf(client.run([=](ClientProtocol& p) { return p.uplink_pretest(duration); }));
        case Proc::UplinkTest: return errorOf(client.run([=](ClientProtocol& p) { return p.uplink_test(duration, {}); }));
        case Proc::RttTcp:
            return errorOf(client.run([=](ClientProtocol& p) { return p.rtt_tcp_ping(1000, 32, 10ms, duration, {}); }));
    }
    return "unknown procedure";
}

std::string procName(Proc proc) { return MeasurementPeer::requestName(requestOf(proc)); }

// Every answer is checked the same way: a refusal's description unchanged, any other kind of
// message "unexpected response from server".
struct AnswerCase {
    Proc proc;
    Fault fault;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << procName(c.proc) << " answered with " << MeasurementPeer::faultName(c.fault);
}

class AnswerCheckTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerCheckTest, RefusalOrWrongMessage) {
    const auto [proc, fault] = GetParam();
    MeasurementPeer peer(peerOptions(Transport::Tcp));
    runtime::Runtime rt(2);
    Client client(rt, peer);
    MeasurementPeer::Knobs knobs;
    knobs.faults.push_back({requestOf(proc), false, fault, "no test for you"});
    if (proc == Proc::Init) {
        peer.setKnobs(knobs);
    } else {
        client.init();
        peer.setKnobs(knobs);
    }
    const auto error = runProcedure(client, proc, 1s);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, fault == Fault::ErrorAnswer ? "no test for you" : protocol::textUnexpectedResponse);
    // Nothing was left half done: the connection still serves the next exchange.
    EXPECT_FALSE(client.protocol().connection().shut_down());
}

std::vector<AnswerCase> answerCases() {
    std::vector<AnswerCase> cases;
    for (Proc proc : {Proc::Init, Proc::DownlinkPretest, Proc::DownlinkTest, Proc::UplinkPretest, Proc::UplinkTest,
                      Proc::RttTcp}) {
        for (Fault fault : {Fault::ErrorAnswer, Fault::WrongMessage}) {
            cases.push_back({proc, fault});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Procedures, AnswerCheckTest, ::testing::ValuesIn(answerCases()),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) {
                             std::string name = procName(info.param.proc) + "_" + MeasurementPeer::faultName(info.param.fault);
                             for (auto& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

// A refusal's text reaches terminals and logs: the status stands in for a missing
// description, and control characters in a description are written out.
TEST(RefusalTextTest, StatusForAnEmptyDescriptionAndNoRawControls) {
    const struct {
        const char* name;
        std::string description;
        std::string text;
    } cases[] = {
        {"empty", "", "server answered Error without a description"},
        {"escape sequences and a forged line", "\x1b[2Jno\nDownload:       999.0 Mbit/s",
         "\\x1B[2Jno\\nDownload:       999.0 Mbit/s"},
    };
    for (const auto& c : cases) {
        for (Proc proc : {Proc::Init, Proc::DownlinkTest}) {
            SCOPED_TRACE(std::string(c.name) + " " + procName(proc));
            MeasurementPeer peer(peerOptions(Transport::Tcp));
            runtime::Runtime rt(2);
            Client client(rt, peer);
            MeasurementPeer::Knobs knobs;
            knobs.faults.push_back({requestOf(proc), false, Fault::ErrorAnswer, c.description});
            if (proc != Proc::Init) {
                client.init();
            }
            peer.setKnobs(knobs);
            const auto error = runProcedure(client, proc, 1s);
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, c.text);
        }
    }
}

// A server that stalls (answer or data) and a stop flag set while the procedure waits for it:
// the procedure ends at once with the stop's text and leaves the connection shut down.
struct StallCase {
    Proc proc;
    bool onData;
    Transport transport;
};

void PrintTo(const StallCase& c, std::ostream* out) {
    *out << procName(c.proc) << " over " << MeasurementPeer::transportName(c.transport) << ", stalled at its "
         << (c.onData ? "data" : "answer");
}

std::string stallName(const ::testing::TestParamInfo<StallCase>& info) {
    std::string name = procName(info.param.proc) + (info.param.onData ? "_data_" : "_answer_") +
                       MeasurementPeer::transportName(info.param.transport);
    for (auto& ch : name) {
        if (ch == '-') ch = '_';
    }
    return name;
}

std::vector<StallCase> stallCases() {
    std::vector<StallCase> cases;
    for (Transport t : {Transport::Tcp, Transport::Wss}) {
        cases.push_back({Proc::Init, false, t});
        cases.push_back({Proc::DownlinkPretest, false, t});
        cases.push_back({Proc::DownlinkPretest, true, t});
        cases.push_back({Proc::DownlinkTest, true, t});
        cases.push_back({Proc::UplinkPretest, true, t});
        cases.push_back({Proc::UplinkTest, true, t});
        cases.push_back({Proc::RttTcp, false, t});
        cases.push_back({Proc::RttTcp, true, t});
    }
    return cases;
}

// Starts a client against a peer that stalls as the case says (after the initialisation, unless
// the initialisation is the case).
struct StalledRun {
    StalledRun(const StallCase& c, ClientOptions options) : peer(peerOptions(c.transport)), rt(4) {
        client.emplace(rt, peer, options);
        MeasurementPeer::Knobs knobs;
        knobs.faults.push_back({requestOf(c.proc), c.onData, Fault::Stall, ""});
        if (c.proc != Proc::Init) {
            client->init();
        }
        peer.setKnobs(knobs);
    }
    MeasurementPeer peer;
    runtime::Runtime rt;
    std::optional<Client> client;
};

class StopTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StopTest, StopFlagEndsAWaitingProcedureAtOnce) {
    StalledRun run(GetParam(), {});
    Client& client = *run.client;
    const std::string request = MeasurementPeer::requestName(requestOf(GetParam().proc));
    std::atomic<std::int64_t> stoppedAtNs{0};
    // The stop comes once the server stalls, so while the procedure waits for what the server
    // holds back; the procedure's own deadlines lie seconds later.
    std::thread stopper([&] {
        EXPECT_TRUE(run.peer.waitForRecord(
            [&](const nlohmann::json& r) { return r["event"] == "fault" && r.value("request", "") == request; }, 5s));
        stoppedAtNs = SteadyClock::now().time_since_epoch().count();
        client.stop();
    });
    const auto error = runProcedure(client, GetParam().proc, 2s);
    const auto endedAt = SteadyClock::now();
    stopper.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, protocol::textAborted);
    EXPECT_TRUE(client.protocol().connection().shut_down());
    const auto stoppedAt = SteadyClock::time_point(SteadyClock::duration(stoppedAtNs.load()));
    // Within a poll of the stop flag; the rest is room for a loaded machine.
    EXPECT_LT(endedAt - stoppedAt, protocol::ProcedureLimits{}.stop_poll + tervane::testing::scaled(250ms, 2s));
}

INSTANTIATE_TEST_SUITE_P(Procedures, StopTest, ::testing::ValuesIn(stallCases()), stallName);

TEST(ClientProtocolStop, StopBeforeTheFirstChunkShutsTheConnectionDown) {
    MeasurementPeer peer(peerOptions(Transport::Tcp));
    runtime::Runtime rt(2);
    for (Proc proc : {Proc::DownlinkPretest, Proc::DownlinkTest, Proc::UplinkPretest, Proc::UplinkTest, Proc::RttTcp}) {
        SCOPED_TRACE(procName(proc));
        Client client(rt, peer);
        client.init();
        client.stop();
        // A procedure that ignored the stop would run to its deadline, far past the room.
        const auto started = SteadyClock::now();
        const auto error = runProcedure(client, proc, 30s);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, protocol::textAborted);
        EXPECT_TRUE(client.protocol().connection().shut_down());
        EXPECT_LT(SteadyClock::now() - started, tervane::testing::scaled(1s, 10s));
    }
}

// A stalled server, no stop: each procedure ends at its deadline with a time-out error.
class StallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallTest, EndsAtItsDeadlineWithATimeOut) {
    ClientOptions options;
    options.limits.init_exchange = 1s;
    options.limits.grace = 500ms;
    StalledRun run(GetParam(), options);
    Client& client = *run.client;
    const auto [proc, onData, transport] = GetParam();
    const Duration duration = 500ms;
    // The deadline each case must end at, and its text.
    Duration expected{};
    std::string text;
    switch (proc) {
        case Proc::Init:
            expected = 1s;
            text = "failed to read proto message: deadline has elapsed";
            break;
        case Proc::DownlinkPretest:
            expected = 2 * duration + 500ms;
            text = onData ? protocol::textReadTimedOut : "failed to read proto message: deadline has elapsed";
            break;
        case Proc::UplinkPretest:
            // The pass's single chunk fits in the socket; the answer never comes.
            expected = 2 * duration + 500ms;
            text = "failed to read proto message: deadline has elapsed";
            break;
        case Proc::DownlinkTest:
            expected = duration + 2 * 500ms;
            text = protocol::textReadTimedOut;
            break;
        case Proc::UplinkTest:
            // The server reads nothing: the socket fills and a write waits.
            expected = duration + 2 * 500ms;
            text = protocol::textWriteTimedOut;
            break;
        case Proc::RttTcp:
            // 1000 pings 10 ms apart and a timebox of `duration`: the series ends by
            // duration + 10 ms, its last pong is due grace later.
            expected = duration + 10ms + 500ms;
            text = onData ? protocol::textReadTimedOut : "failed to read proto message: deadline has elapsed";
            break;
    }
    const auto started = SteadyClock::now();
    const auto error = runProcedure(client, proc, duration);
    const auto ended = SteadyClock::now();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, text);
    EXPECT_TRUE(client.protocol().connection().shut_down());
    // The deadline itself, as the procedure armed it for the step that timed out: the case's
    // span exactly, from a point inside the run.
    const auto& step = client.protocol().timed_out_step();
    ASSERT_TRUE(step) << "the procedure kept no record of the deadline that ended it";
    EXPECT_EQ(std::chrono::duration_cast<Duration>(step->at - step->from), expected)
        << "armed " << seconds(step->at - step->from) << " s after its phase began, expected "
        << seconds(expected) << " s";
    EXPECT_GE(step->from, started);
    // Timers never fire early: the run did not end before the deadline.
    EXPECT_GE(ended, step->at) << "ended " << seconds(step->at - ended) << " s before its deadline";
    // Past it, only room for a loaded machine; the deadline is anchored at the procedure's start
    // (its request or the phase after it), so the whole run keeps to the same bound. Under the
    // thread sanitizer a stalled WSS upload ended 0.47 s past its deadline on an idle machine.
    EXPECT_LT(ended - step->at, tervane::testing::scaled(1s));
    EXPECT_LT(ended - started, expected + tervane::testing::scaled(1s));
}

INSTANTIATE_TEST_SUITE_P(Procedures, StallTest, ::testing::ValuesIn(stallCases()), stallName);

// With the built-in limits: a pretest of 0.2 s whose data stalls ends at 2 × 0.2 s + 3 s.
TEST(ClientProtocolStall, BuiltInGraceBoundsAStalledPretest) {
    StalledRun run({Proc::DownlinkPretest, true, Transport::Tcp}, {});
    const auto started = SteadyClock::now();
    const auto error = runProcedure(*run.client, Proc::DownlinkPretest, 200ms);
    const auto took = SteadyClock::now() - started;
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, protocol::textReadTimedOut);
    EXPECT_GE(took, 3350ms);
    EXPECT_LT(took, 3400ms + tervane::testing::scaled(1s));
}

// A server that closes in the middle of a chunk (or pong): the framing error of the transport.
struct FramingCase {
    Proc proc;
    Transport transport;
};

void PrintTo(const FramingCase& c, std::ostream* out) {
    *out << procName(c.proc) << " over " << MeasurementPeer::transportName(c.transport);
}

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, CloseMidChunkGivesTheFramingError) {
    const auto [proc, transport] = GetParam();
    MeasurementPeer peer(peerOptions(transport));
    runtime::Runtime rt(2);
    Client client(rt, peer);
    client.init();
    MeasurementPeer::Knobs knobs;
    knobs.faults.push_back({requestOf(proc), true, Fault::CloseInChunk, ""});
    peer.setKnobs(knobs);
    std::optional<std::string> error;
    if (proc == Proc::RttTcp) {
        // One ping: its pong is the one cut short, and no further ping can race the close.
        error = errorOf(client.run([](ClientProtocol& p) { return p.rtt_tcp_ping(1, 32, 10ms, 5s, {}); }));
    } else {
        error = runProcedure(client, proc, 1s);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, isWs(transport) ? protocol::textNoMessage : protocol::textEarlyEof);
}

INSTANTIATE_TEST_SUITE_P(
    Procedures, FramingTest,
    ::testing::ValuesIn([] {
        std::vector<FramingCase> cases;
        for (Proc proc : {Proc::DownlinkPretest, Proc::DownlinkTest, Proc::RttTcp}) {
            for (Transport t : {Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss}) {
                cases.push_back({proc, t});
            }
        }
        return cases;
    }()),
    [](const ::testing::TestParamInfo<FramingCase>& info) {
        std::string name = procName(info.param.proc) + "_" + MeasurementPeer::transportName(info.param.transport);
        for (auto& ch : name) {
            if (ch == '-') ch = '_';
        }
        return name;
    });

// ---------------------------------------------------------------------------------------------
// Rules without I/O

TEST(ProcedureDeadlines, DerivedFromThePhase) {
    const ProcedureLimits limits;  // grace 3 s
    const auto start = runtime::Clock::now();
    struct Case {
        const char* name;
        runtime::Clock::time_point got;
        Duration expected;
    };
    const Case cases[] = {
        {"pretest 3 s", protocol::deadlines::pretest(start, 3s, limits), 9s},
        {"pretest 0 s", protocol::deadlines::pretest(start, 0s, limits), 3s},
        // A pretest of 3 s: its deadline at 9 s, a step that starts past it a grace, up to 18 s.
        {"pretest step before the deadline", protocol::deadlines::pretest_step(start, 3s, start + 5s, limits), 9s},
        {"pretest step past the deadline", protocol::deadlines::pretest_step(start, 3s, start + 7500ms, limits),
         10500ms},
        {"pretest step near the bound", protocol::deadlines::pretest_step(start, 3s, start + 17s, limits), 18s},
        {"test grace limit 10 s", protocol::deadlines::test(start, 10s, limits), 13s},
        {"test reads and writes 10 s", protocol::deadlines::test_io(start, 10s, limits), 16s},
        {"test of a negative duration", protocol::deadlines::test(start, -5s, limits), 3s},
        {"pings: timebox 10 s, 10 ms apart", protocol::deadlines::rtt_tcp(start, 10ms, 10s, limits), 13010ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got - start, c.expected);
    }
    // Durations beyond the clock's range mean no practical limit, not an overflow into the past.
    EXPECT_EQ(protocol::deadlines::pretest(start, Duration::max(), limits), runtime::Clock::time_point::max());
    EXPECT_EQ(protocol::deadlines::pretest_step(start, Duration::max(), start, limits), runtime::Clock::time_point::max());
    EXPECT_EQ(protocol::deadlines::test_io(start, Duration::max() - 1s, limits), runtime::Clock::time_point::max());
    EXPECT_EQ(protocol::deadlines::rtt_tcp(start, Duration::max(), Duration::max(), limits),
              runtime::Clock::time_point::max());
}

TEST(PayloadCursor, WrapsBeforeItWouldPassTheEnd) {
    const protocol::Bytes bytes(10, 0x5a);
    struct Case {
        const char* name;
        std::size_t payload;
        std::vector<std::size_t> offsets;
    };
    const Case cases[] = {
        {"4 of 10", 4, {0, 4, 0, 4}},
        {"5 of 10", 5, {0, 5, 0, 5}},
        {"10 of 10", 10, {0, 0, 0}},
        {"empty payload", 0, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        protocol::PayloadCursor cursor(bytes, c.payload);
        for (std::size_t offset : c.offsets) {
            EXPECT_EQ(cursor.offset(), offset);
            EXPECT_EQ(cursor.current().size(), c.payload);
            EXPECT_LE(cursor.offset() + cursor.current().size(), bytes.size());
            cursor.advance();
        }
    }
}

TEST(RandomData, ChunkPayloadLengthAndFill) {
    EXPECT_EQ(protocol::chunk_payload_length(0), 0u);
    EXPECT_EQ(protocol::chunk_payload_length(1), 0u);
    EXPECT_EQ(protocol::chunk_payload_length(8192), 8191u);
    protocol::Bytes bytes;
    protocol::append_random_bytes(bytes, 1001);
    EXPECT_EQ(bytes.size(), 1001u);
    // Not all one value: the payload is meant to defeat compression on the way.
    EXPECT_NE(std::count(bytes.begin(), bytes.end(), bytes[0]), 1001);
}

}  // namespace
