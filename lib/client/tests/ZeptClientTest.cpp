// Whole measurements of the client against the measurement peer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <optional>

#include "EngineFixture.h"
#include "client/ZeptClient.h"
#include "shared/Log.h"
#include "support/TimeFactor.h"

namespace engine_test {
namespace {

using shared::client::config::ClientConfig;
using shared::client::status::MeasurementPhase;
using shared::client::status::MeasurementStatus;

struct Recorded {
    std::mutex mutex;
    std::vector<MeasurementStatus> records;
    std::vector<std::thread::id> threads;
    client::ZeptClient::ProgressCallback callback() {
        return [this](const MeasurementStatus& s) {
            std::lock_guard lock(mutex);
            records.push_back(s);
            threads.push_back(std::this_thread::get_id());
        };
    }
};

std::unique_ptr<client::ZeptClient> makeClient(ClientConfig config,
                                               std::shared_ptr<std::atomic<bool>> flag = nullptr) {
    auto made = client::ZeptClient::create(std::move(config), flag ? flag : std::make_shared<std::atomic<bool>>(false));
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
}

TEST(ZeptClient, WholeMeasurementOnEveryTransport) {
    for (auto transport : {Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss}) {
        SCOPED_TRACE(MeasurementPeer::transportName(transport));
        MeasurementPeer peer(peerOptions(transport));
        auto client = makeClient(quickConfig(peer));
        ASSERT_TRUE(client);
        Recorded seen;
        auto outcome = client->run(seen.callback());
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_FALSE(client->running());
        const auto doc = nlohmann::json::parse(shared::client::result::to_json(*outcome));
        for (const char* part : {"rtt_tcp", "rtt_udp", "dl", "ul"}) {
            EXPECT_TRUE(doc.contains(part)) << part << "; errors: " << doc.value("errors", nlohmann::json()).dump();
        }
        ASSERT_TRUE(outcome->dl && outcome->ul);
        EXPECT_EQ(outcome->dl->raw_data->size(), 4u);
        EXPECT_EQ(outcome->ul->raw_data->size(), 4u);
        EXPECT_GT(*outcome->dl->bps, 0u);
        EXPECT_EQ(outcome->dl->pretest_duration_ns, Duration(1s));
        EXPECT_EQ(outcome->rtt_udp->num_lost, 0u);
        // Records in order: phases never go back, total progress never falls, the last is 100 %.
        std::lock_guard lock(seen.mutex);
        ASSERT_FALSE(seen.records.empty());
        for (std::size_t i = 1; i < seen.records.size(); ++i) {
            EXPECT_LE(seen.records[i - 1].phase, seen.records[i].phase) << i;
            EXPECT_LE(seen.records[i - 1].total_progress, seen.records[i].total_progress + 1e-3f) << i;
        }
        EXPECT_FLOAT_EQ(seen.records.back().total_progress, 100.0f);
        EXPECT_EQ(seen.records.back().phase, MeasurementPhase::UplinkTest);
        // A record carries a figure of its own phase only, in that phase's field: while a test
        // runs, its rate so far; the record that closes a phase, the figure of its result.
        std::size_t liveDownlink = 0;
        std::size_t liveUplink = 0;
        std::optional<float> closingDownlink;
        std::optional<float> closingUplink;
        std::optional<std::uint64_t> closingRtt;
        for (std::size_t i = 0; i < seen.records.size(); ++i) {
            const MeasurementStatus& r = seen.records[i];
            SCOPED_TRACE("record " + std::to_string(i) + " at " + std::to_string(r.phase_progress) + " %");
            const bool closing = r.phase_progress == 100.0f;
            if (r.downlink_bps) {
                EXPECT_EQ(r.phase, MeasurementPhase::DownlinkTest);
                if (closing) {
                    closingDownlink = r.downlink_bps;
                } else {
                    ++liveDownlink;
                }
            }
            if (r.uplink_bps) {
                EXPECT_EQ(r.phase, MeasurementPhase::UplinkTest);
                if (closing) {
                    closingUplink = r.uplink_bps;
                } else {
                    ++liveUplink;
                }
            }
            if (r.rtt_tcp_avg_ns) {
                EXPECT_EQ(r.phase, MeasurementPhase::RttTcp);
                if (closing) closingRtt = r.rtt_tcp_avg_ns;
            }
        }
        EXPECT_GT(liveDownlink, 0u);
        EXPECT_GT(liveUplink, 0u);
        ASSERT_TRUE(closingDownlink && closingUplink && closingRtt);
        EXPECT_EQ(static_cast<std::uint64_t>(*closingDownlink), *outcome->dl->bps);
        EXPECT_EQ(static_cast<std::uint64_t>(*closingUplink), *outcome->ul->bps);
        EXPECT_EQ(*closingRtt, shared::to_nanos(*outcome->rtt_tcp->rtt_result->rtt_stats->avg_ns));
        // A rate is bits per second: the test's bytes over its own duration.
        for (const auto* test : {&*outcome->dl, &*outcome->ul}) {
            const double seconds = std::chrono::duration<double>(*test->duration_info->duration_ns).count();
            const double bps = static_cast<double>(*test->bytes) * 8.0 / seconds;
            EXPECT_NEAR(static_cast<double>(*test->bps), bps, bps * 1e-5 + 1.0);
        }
        for (auto id : seen.threads) {
            EXPECT_NE(id, std::this_thread::get_id());
        }
    }
}

TEST(ZeptClient, PhaseSwitchesAndFailures) {
    MeasurementPeer peer(peerOptions());
    {
        SCOPED_TRACE("only RTT UDP: no pretest, one phase");
        auto config = quickConfig(peer);
        config.rtt_tcp_enabled = config.downlink_enabled = config.uplink_enabled = false;
        EXPECT_EQ(client::phase_count(config), 1u);
        peer.clearRecords();
        auto client = makeClient(config);
        auto outcome = client->run(nullptr);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_TRUE(outcome->rtt_udp);
        EXPECT_FALSE(outcome->rtt_tcp || outcome->dl || outcome->ul);
        EXPECT_TRUE(recordsOf(peer, "request", "downlink_pretest").empty());
    }
    {
        SCOPED_TRACE("phase counts");
        auto config = quickConfig(peer);
        EXPECT_EQ(client::phase_count(config), 6u);
        config.downlink_enabled = config.rtt_udp_enabled = config.uplink_enabled = false;
        EXPECT_EQ(client::phase_count(config), 2u);
    }
    {
        SCOPED_TRACE("a stop flag set already");
        auto flag = std::make_shared<std::atomic<bool>>(true);
        auto made = client::ZeptClient::create(quickConfig(peer), flag);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), "stop condition can't be true initially");
    }
    {
        SCOPED_TRACE("a host that does not resolve");
        auto config = quickConfig(peer);
        config.host = "no-such-host.invalid";
        auto outcome = makeClient(config)->run(nullptr);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().rfind("failed to look up [no-such-host.invalid] ", 0), 0u) << outcome.error();
    }
    {
        SCOPED_TRACE("a token the server refuses");
        MeasurementPeer::Knobs knobs;
        knobs.refuseToken = true;
        peer.setKnobs(knobs);
        auto outcome = makeClient(quickConfig(peer))->run(nullptr);
        ASSERT_FALSE(outcome);
        EXPECT_NE(outcome.error().find("invalid token"), std::string::npos) << outcome.error();
        peer.setKnobs({});
    }
    {
        SCOPED_TRACE("a token text that does not parse");
        auto config = quickConfig(peer);
        config.secret_key.reset();
        config.token = "not a token";
        auto outcome = makeClient(config)->run(nullptr);
        EXPECT_FALSE(outcome);
    }
}

// A stop request during a phase ends the run soon with the stop's text; the client can be
// destroyed from another thread while the run blocks and goes only once the run has returned.
TEST(ZeptClient, StopAndDestroyDuringARun) {
    MeasurementPeer peer(peerOptions());
    struct Case {
        MeasurementPhase phase;
        bool rttTcp, rttUdp, downlink, uplink;
    };
    // The uplink test, the last phase, ends as stopped too, and not as a success without "ul".
    for (const auto& c : {Case{MeasurementPhase::DownlinkPretest, true, true, true, true},
                          Case{MeasurementPhase::RttUdp, false, true, false, false},
                          Case{MeasurementPhase::DownlinkTest, false, false, true, false},
                          Case{MeasurementPhase::UplinkPretest, false, false, false, true},
                          Case{MeasurementPhase::UplinkTest, false, false, false, true},
                          Case{MeasurementPhase::UplinkTest, true, true, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        auto config = quickConfig(peer);
        config.rtt_tcp_enabled = c.rttTcp;
        config.rtt_udp_enabled = c.rttUdp;
        config.downlink_enabled = c.downlink;
        config.uplink_enabled = c.uplink;
        config.downlink_duration = config.uplink_duration = 20s;
        // As many pings as fit in the time box at 2 ms apart: a long series to stop.
        config.rtt_udp_num_pings = 9000;
        config.rtt_udp_timeout = 20s;
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto client = makeClient(config, flag);
        std::promise<std::chrono::steady_clock::time_point> stopped;
        auto stoppedAt = stopped.get_future();
        std::atomic<bool> once{false};
        auto outcome = client->run([&](const MeasurementStatus& s) {
            if (s.phase == c.phase && !once.exchange(true)) {
                flag->store(true);
                stopped.set_value(std::chrono::steady_clock::now());
            }
        });
        const auto end = std::chrono::steady_clock::now();
        ASSERT_TRUE(once);
        // Under the thread sanitizer with four tests at once, 4 s were seen; a stop that is not
        // heeded runs a 20 s phase to its end.
        EXPECT_LT(end - stoppedAt.get(), tervane::testing::scaled(1s, 10s));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "aborted on timeout or user request");
    }
    {
        SCOPED_TRACE("destroyed while running");
        auto config = quickConfig(peer);
        config.downlink_duration = 20s;
        auto client = makeClient(config);
        auto flag = client->get_stop_flag();
        client::ZeptClient* raw = client.get();
        std::thread runner([raw] { (void)raw->run(nullptr); });
        std::this_thread::sleep_for(1500ms);
        flag->store(true);
        const auto start = std::chrono::steady_clock::now();
        client.reset();
        // Waiting for the download would take its 20 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(1s, 10s));
        runner.join();
    }
}

// A stop that comes once a phase has completed keeps that phase's part: the stop is set from
// the client's own log line that the phase completed, which it writes before it looks at the
// stop again. The phases after it leave nothing; a stop after the last phase ends no phase.
TEST(ZeptClient, AStopJustAfterAPhaseCompletedKeepsThatPhase) {
    MeasurementPeer peer(peerOptions());
    struct Case {
        const char* completed;
        const char* key;
        bool last;
    };
    const Case cases[] = {
        {"RTT_TCP phase completed", "rtt_tcp", false},
        {"RTT_UDP phase completed", "rtt_udp", false},
        {"DOWNLINK phase completed", "dl", false},
        {"UPLINK phase completed", "ul", true},
    };
    const std::vector<std::string> order = {"rtt_tcp", "rtt_udp", "dl", "ul"};
    struct SinkGuard {
        ~SinkGuard() { shared::log::set_sink({}); }
    } guard;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.completed);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto client = makeClient(quickConfig(peer), flag);
        ASSERT_TRUE(client);
        shared::log::set_sink([flag, line = std::string(c.completed)](shared::log::Level, std::string_view,
                                                                      std::string_view text) {
            if (text.rfind(line, 0) == 0) {
                flag->store(true);
            }
        });
        auto outcome = client->run_keeping_finished(nullptr);
        shared::log::set_sink({});
        ASSERT_TRUE(flag->load()) << "the phase completed";
        if (c.last) {
            EXPECT_FALSE(outcome.error) << *outcome.error;
        } else {
            EXPECT_EQ(outcome.error, std::optional<std::string>("aborted on timeout or user request"));
        }
        const auto doc = nlohmann::json::parse(shared::client::result::to_json(outcome.result));
        bool reached = false;
        for (const auto& part : order) {
            EXPECT_EQ(doc.contains(part), !reached) << part << " in " << doc.dump().substr(0, 300);
            reached = reached || part == c.key;
        }
        EXPECT_FALSE(doc.contains("errors")) << doc.dump().substr(0, 300);
    }
}

}  // namespace
}  // namespace engine_test
