// Whole runs of the client against measurement servers that refuse, forge or stall (the peer's
// fault rules), and against careless settings: none may hang a run, end it as a success without
// saying which phases failed, or let a forged figure into the result.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "EngineFixture.h"
#include "client/ZeptClient.h"
#include "shared/client/result/FailedPhases.h"
#include "support/TimeFactor.h"

namespace engine_test {
namespace {

using shared::client::config::ClientConfig;
using shared::client::status::MeasurementPhase;
using shared::client::status::MeasurementStatus;
using Clock = std::chrono::steady_clock;

const auto* const trustedForHostileServer = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

struct RunOutcome {
    client::ZeptClient::Result outcome = shared::fail("not run");
    // The result document of a run that succeeded.
    nlohmann::json doc;
    std::vector<MeasurementStatus> records;
    Clock::duration took{};
    // The run outlasted its bound and was stopped.
    bool stoppedByWatchdog = false;
};

// One run of `config`. A run still going after `bound` is stopped, so that a hang fails its
// case instead of holding the whole test binary. `onRecord` sees every progress record.
RunOutcome runClient(ClientConfig config, Duration bound = 20s,
              std::function<void(const MeasurementStatus&, const std::shared_ptr<std::atomic<bool>>&)> onRecord = {}) {
    RunOutcome run;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto made = client::ZeptClient::create(std::move(config), flag);
    if (!made) {
        ADD_FAILURE() << "client: " << made.error();
        return run;
    }
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, bound, [&] { return done; })) {
            run.stoppedByWatchdog = true;
            flag->store(true);
        }
    });
    const auto start = Clock::now();
    run.outcome = (*made)->run([&](const MeasurementStatus& status) {
        {
            std::lock_guard lock(mutex);
            run.records.push_back(status);
        }
        if (onRecord) {
            onRecord(status, flag);
        }
    });
    run.took = Clock::now() - start;
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    if (run.outcome) {
        run.doc = nlohmann::json::parse(shared::client::result::to_json(*run.outcome));
    }
    return run;
}

ClientConfig only(const MeasurementPeer& peer, bool rttTcp, bool rttUdp, bool downlink, bool uplink) {
    auto config = quickConfig(peer);
    config.rtt_tcp_enabled = rttTcp;
    config.rtt_udp_enabled = rttUdp;
    config.downlink_enabled = downlink;
    config.uplink_enabled = uplink;
    return config;
}

MeasurementPeer::FaultRule rule(Request request, bool onData, Fault fault) {
    MeasurementPeer::FaultRule r;
    r.request = request;
    r.onData = onData;
    r.fault = fault;
    return r;
}

// The progress of a run ends, also when phases failed: its last record is at 100 %.
void expectProgressEnds(const RunOutcome& run, MeasurementPhase lastPhase) {
    ASSERT_FALSE(run.records.empty());
    EXPECT_FLOAT_EQ(run.records.back().total_progress, 100.0f);
    EXPECT_EQ(run.records.back().phase, lastPhase);
}

TEST(HostileServer, RefusedForgedAndOutOfRangeAnswers) {
    struct Case {
        const char* name;
        std::vector<MeasurementPeer::FaultRule> faults;
        bool udpDropAll;
        std::function<ClientConfig(const MeasurementPeer&)> config;
        std::function<void(const RunOutcome&)> check;
        // What the server saw of the run, where the result cannot tell.
        std::function<void(const MeasurementPeer&)> checkPeer = {};
    };
    const std::string refused = "refused by the test server";
    const Case cases[] = {
        {"every test request refused, every UDP ping unanswered",
         {rule(Request::DownlinkPretest, false, Fault::ErrorAnswer), rule(Request::UplinkPretest, false, Fault::ErrorAnswer)},
         true,
         [](const MeasurementPeer& peer) { return quickConfig(peer); },
         [&](const RunOutcome& run) {
             // Every enabled phase without its part is named: those its failed pretest left
             // out, and the UDP phase, which ran, but as no ping was answered failed.
             EXPECT_EQ(run.doc["errors"], (nlohmann::json{{"dl_pretest", refused},
                                                          {"rtt_tcp", "not run: the download pretest failed"},
                                                          {"rtt_udp", "no ping answered"},
                                                          {"dl", "not run: the download pretest failed"},
                                                          {"ul_pretest", refused},
                                                          {"ul", "not run: the upload pretest failed"}}));
             // So the one rule for failed phases names no phase that the document leaves out.
             shared::client::result::PhaseParts parts;
             std::map<std::string, std::string> named;
             for (const auto& [key, text] : run.doc["errors"].items()) {
                 parts.errors.emplace_back(key, text.get<std::string>());
                 named.emplace(key, text.get<std::string>());
             }
             std::map<std::string, std::string> judged;
             for (const auto& phase : shared::client::result::judge_phases({true, true, true, true}, parts).failed) {
                 judged.emplace(phase.key, phase.cause);
             }
             EXPECT_EQ(judged, named);
             EXPECT_FALSE(run.doc.contains("rtt_tcp") || run.doc.contains("rtt_udp") || run.doc.contains("dl") ||
                          run.doc.contains("ul"));
             expectProgressEnds(run, MeasurementPhase::UplinkTest);
         }},
        {"the uplink test refused",
         {rule(Request::UplinkTest, false, Fault::ErrorAnswer)},
         false,
         [](const MeasurementPeer& peer) { return only(peer, false, false, true, true); },
         [&](const RunOutcome& run) {
             EXPECT_EQ(run.doc["errors"], (nlohmann::json{{"ul", refused}}));
             EXPECT_TRUE(run.doc.contains("dl"));
             EXPECT_FALSE(run.doc.contains("ul"));
             expectProgressEnds(run, MeasurementPhase::UplinkTest);
         }},
        {"every UDP ping answered twice",
         {rule(Request::RttUdp, false, Fault::Duplicate)},
         false,
         [](const MeasurementPeer& peer) { return only(peer, false, true, false, false); },
         [](const RunOutcome& run) {
             const auto& udp = run.doc["rtt_udp"];
             EXPECT_EQ(udp["num_sent"], 20);
             EXPECT_EQ(udp["num_lost"], 0);
             EXPECT_EQ(udp["num_out_of_order"], 0);
             EXPECT_EQ(udp["packet_loss"], 0.0);
             EXPECT_FALSE(run.doc.contains("errors"));
         }},
        {"UDP answers naming the next ping, before it is sent",
         {rule(Request::RttUdp, false, Fault::AnswerAhead)},
         false,
         [](const MeasurementPeer& peer) { return only(peer, false, true, false, false); },
         [](const RunOutcome& run) {
             // An answer that comes before its ping is ignored, so no round trip of 0 enters the
             // figures. On a quiet machine every ping is lost, and the series that no ping
             // answered is a failed phase; on a loaded one a forged answer may come only after
             // the next ping went out, and is then taken for it.
             if (!run.doc.contains("rtt_udp")) {
                 EXPECT_EQ(run.doc["errors"], (nlohmann::json{{"rtt_udp", "no ping answered"}}));
                 return;
             }
             const auto& udp = run.doc["rtt_udp"];
             EXPECT_EQ(udp["num_sent"], 20);
             if (udp.contains("rtt_min_ns")) {
                 EXPECT_GT(udp["rtt_min_ns"], 0);
             }
         },
         // Either way the series went on to its end: an ignored answer does not end it.
         [](const MeasurementPeer& peer) {
             std::set<std::uint32_t> pings;
             for (const auto& r : peer.records()) {
                 if (r.value("event", "") == "udp" && r.contains("identifier")) {
                     pings.insert(r["identifier"].get<std::uint32_t>());
                 }
             }
             EXPECT_EQ(pings.size(), 20u) << "distinct pings the server got";
         }},
        {"a TCP pong before its ping",
         {rule(Request::RttTcp, true, Fault::AnswerAhead)},
         false,
         [](const MeasurementPeer& peer) { return only(peer, true, false, false, false); },
         [](const RunOutcome& run) {
             EXPECT_FALSE(run.doc.contains("rtt_tcp"));
             EXPECT_EQ(run.doc["errors"], (nlohmann::json{{"rtt_tcp", "the server answered TCP ping 1 before it was sent"}}));
             expectProgressEnds(run, MeasurementPhase::RttTcp);
         }},
        {"TCP pongs with another payload than their pings",
         {rule(Request::RttTcp, true, Fault::AlteredPayload)},
         false,
         [](const MeasurementPeer& peer) {
             auto config = only(peer, true, false, false, false);
             config.rtt_tcp_payload_size = 8;
             return config;
         },
         [](const RunOutcome& run) {
             EXPECT_FALSE(run.doc.contains("rtt_tcp"));
             EXPECT_EQ(run.doc["errors"],
                       (nlohmann::json{{"rtt_tcp", "the server's answer to TCP ping 0 does not carry the ping's payload"}}));
         }},
        {"uplink notifications claiming 2^64 - 1 bytes",
         {rule(Request::UplinkTest, true, Fault::Overclaim)},
         false,
         [](const MeasurementPeer& peer) { return only(peer, false, false, false, true); },
         [](const RunOutcome& run) {
             EXPECT_FALSE(run.doc.contains("ul"));
             const std::string error = run.doc["errors"].value("ul", "");
             EXPECT_EQ(error.rfind("the server reported 18446744073709551615 bytes received of ", 0), 0u) << error;
             expectProgressEnds(run, MeasurementPhase::UplinkTest);
         }},
        {"uplink figures going backwards",
         {rule(Request::UplinkTest, true, Fault::Backwards)},
         false,
         [](const MeasurementPeer& peer) { return only(peer, false, false, false, true); },
         [](const RunOutcome& run) {
             EXPECT_FALSE(run.doc.contains("ul"));
             EXPECT_EQ(run.doc["errors"], (nlohmann::json{{"ul", "the server's uplink figures went backwards"}}));
         }},
        {"connection info with ports beyond 16 bits",
         {rule(Request::Init, false, Fault::PortOverflow)},
         false,
         [](const MeasurementPeer& peer) { return only(peer, false, false, true, false); },
         [](const RunOutcome& run) {
             // Refused, not cut to 16 bits (70000 would read as 4464): the server's side is unknown.
             ASSERT_TRUE(run.doc["dl"].contains("connection_stream_info"));
             for (const auto& info : run.doc["dl"]["connection_stream_info"]) {
                 EXPECT_TRUE(info["server"].is_null()) << info.dump();
                 EXPECT_FALSE(info["client"].is_null());
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementPeer peer(peerOptions());
        MeasurementPeer::Knobs knobs;
        knobs.faults = c.faults;
        knobs.udpDropAll = c.udpDropAll;
        peer.setKnobs(knobs);
        const auto run = runClient(c.config(peer));
        ASSERT_TRUE(run.outcome) << run.outcome.error();
        EXPECT_FALSE(run.stoppedByWatchdog);
        c.check(run);
        if (c.checkPeer) {
            c.checkPeer(peer);
        }
    }
}

TEST(CarelessCaller, SettingsFarOutOfProportion) {
    MeasurementPeer peer(peerOptions());
    struct Case {
        const char* name;
        std::function<void(ClientConfig&)> change;
        Duration bound;  // the run's whole length at most
        std::function<void(const RunOutcome&)> check;
    };
    const Case cases[] = {
        {"TCP pings two minutes apart with a time box of 2 s",
         [](ClientConfig& c) {
             c.rtt_udp_enabled = c.downlink_enabled = c.uplink_enabled = false;
             c.rtt_tcp_delay = 120s;
             c.rtt_tcp_timeout = 2s;
         },
         4s,
         [&](const RunOutcome& run) {
             // One ping, marked last: its successor would start after the time box.
             EXPECT_EQ(run.doc["rtt_tcp"]["num_sent"], 1);
             const auto transfers = recordsOf(peer, "transfer", "rtt-tcp");
             ASSERT_EQ(transfers.size(), 1u);
             EXPECT_EQ(transfers[0]["chunks"], 1);
             EXPECT_EQ(transfers[0]["complete"], true);
         }},
        // Refused before any ping: the run ends before the time box would end a series.
        {"UDP pings two minutes apart with a time box of 5 s",
         [](ClientConfig& c) {
             c.rtt_tcp_enabled = c.downlink_enabled = c.uplink_enabled = false;
             c.rtt_udp_delay = 120s;
             c.rtt_udp_timeout = 5s;
         },
         5s,
         [](const RunOutcome& run) {
             EXPECT_FALSE(run.doc.contains("rtt_udp"));
             EXPECT_EQ(run.doc["errors"],
                       (nlohmann::json{
                           {"rtt_udp", "20 UDP pings with a delay of 120s cannot be sent within the timeout of 5s"}}));
             expectProgressEnds(run, MeasurementPhase::RttUdp);
         }},
        {"2^32 - 1 UDP pings 10 ms apart",
         [](ClientConfig& c) {
             c.rtt_tcp_enabled = c.downlink_enabled = c.uplink_enabled = false;
             c.rtt_udp_num_pings = std::numeric_limits<std::uint32_t>::max();
             c.rtt_udp_delay = 10ms;
             c.rtt_udp_timeout = 5s;
         },
         5s,
         [](const RunOutcome& run) {
             EXPECT_EQ(run.doc["errors"],
                       (nlohmann::json{{"rtt_udp",
                                        "4294967295 UDP pings with a delay of 10ms cannot be sent within the timeout of 5s"}}));
         }},
        {"2^32 - 1 UDP pings without a pause: as many as the time box takes",
         [](ClientConfig& c) {
             c.rtt_tcp_enabled = c.downlink_enabled = c.uplink_enabled = false;
             c.rtt_udp_num_pings = std::numeric_limits<std::uint32_t>::max();
             c.rtt_udp_delay = 0ms;
             c.rtt_udp_timeout = 300ms;
         },
         4s,
         [](const RunOutcome& run) {
             const auto& udp = run.doc["rtt_udp"];
             EXPECT_EQ(udp["num_requested"], 4294967295u);
             EXPECT_GT(udp["num_sent"].get<std::uint64_t>(), 0u);
             EXPECT_FALSE(run.doc.contains("errors"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearRecords();
        auto config = quickConfig(peer);
        c.change(config);
        // A sanitizer build's connect and initialisation alone can take longer than a refused
        // series' whole bound (1.8 s against 1 s under the thread sanitizer).
        const Duration bound = tervane::testing::scaled(c.bound);
        const auto run = runClient(config, bound + 10s);
        ASSERT_TRUE(run.outcome) << run.outcome.error();
        EXPECT_LT(run.took, bound);
        c.check(run);
    }
}

// A stop while a series waits between two pings ends the run at once, not after the pause.
TEST(CarelessCaller, StopDuringThePauseBetweenPings) {
    MeasurementPeer peer(peerOptions());
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        auto config = only(peer, tcp, !tcp, false, false);
        const MeasurementPhase phase = tcp ? MeasurementPhase::RttTcp : MeasurementPhase::RttUdp;
        // The pause stays far longer than the room the run has to end after the stop, which a
        // sanitizer build needs more of.
        const Duration pause = tervane::testing::scaled(8s);
        if (tcp) {
            config.rtt_tcp_num_pings = 3;
            config.rtt_tcp_delay = pause;
            config.rtt_tcp_timeout = tervane::testing::scaled(20s);
        } else {
            config.rtt_udp_num_pings = 3;
            config.rtt_udp_delay = pause;
            config.rtt_udp_timeout = tervane::testing::scaled(20s);
        }
        std::atomic<bool> stopping{false};
        std::thread stopper;
        Clock::time_point stoppedAt;
        const auto run = runClient(config, tervane::testing::scaled(30s), [&](const MeasurementStatus& s, const auto& flag) {
            if (s.phase == phase && !stopping.exchange(true)) {
                stopper = std::thread([&stoppedAt, flag] {
                    // Into the pause after the first ping.
                    std::this_thread::sleep_for(500ms);
                    stoppedAt = Clock::now();
                    flag->store(true);
                });
            }
        });
        const auto returnedAt = Clock::now();
        ASSERT_TRUE(stopping);
        stopper.join();
        ASSERT_FALSE(run.outcome);
        EXPECT_EQ(run.outcome.error(), "aborted on timeout or user request");
        // Long before the pause, which began before the stop, would have ended.
        EXPECT_LT(returnedAt - stoppedAt, pause / 2);
    }
}

// A progress callback slower than the records come (1 ms each, a record per chunk): the
// records waiting are folded, every phase-ending one still comes in order, and the run returns
// soon after the server saw its end.
TEST(CarelessCaller, SlowProgressCallbackWithoutInterval) {
    MeasurementPeer peer(peerOptions());
    std::mutex mutex;
    std::optional<Clock::time_point> quitAt;
    peer.setObserver([&](const nlohmann::json& r) {
        if (r["event"] == "request" && r.value("request", "") == "quit") {
            std::lock_guard lock(mutex);
            if (!quitAt) {
                quitAt = Clock::now();
            }
        }
    });
    auto config = quickConfig(peer);
    config.progress_interval = Duration::zero();
    const auto run = runClient(config, 60s, [&](const MeasurementStatus&, const auto& flag) {
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mutex);
        // The measurement is over: the records still waiting must not hold the run for long.
        if (quitAt && Clock::now() - *quitAt > 10s) {
            flag->store(true);
        }
    });
    const auto returnedAt = Clock::now();
    peer.setObserver({});
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(quitAt);
        // Within a second on a quiet machine; the bound leaves room for sanitizer builds and a
        // loaded machine (2.1 s seen with sixteen tests at once), and a queue that is not folded
        // takes minutes.
        EXPECT_LT(returnedAt - *quitAt, tervane::testing::scaled(5s, 60s));
    }
    std::vector<MeasurementPhase> ended;
    for (const auto& r : run.records) {
        // (The RTT TCP step's last ping report and its success record are both at 100 %.)
        if (r.phase_progress >= 100.0f && (ended.empty() || ended.back() != r.phase)) {
            ended.push_back(r.phase);
        }
    }
    EXPECT_EQ(ended, (std::vector<MeasurementPhase>{MeasurementPhase::DownlinkPretest, MeasurementPhase::RttTcp,
                                                    MeasurementPhase::RttUdp, MeasurementPhase::DownlinkTest,
                                                    MeasurementPhase::UplinkPretest, MeasurementPhase::UplinkTest}));
    EXPECT_FLOAT_EQ(run.records.back().total_progress, 100.0f);
}

}  // namespace
}  // namespace engine_test
