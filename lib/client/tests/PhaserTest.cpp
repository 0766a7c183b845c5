// The phaser's steps over four runners against the loopback server: progress records in order,
// weak pretests, the TCP pings on runner 0, the throughput tests with per-runner samples that
// match the server's record, late feedback of an earlier step, killed and stalled connections;
// the pretest tickers' records on a clock of the test's.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "EngineFixture.h"
#include "client/VarloPhaser.h"
#include "support/Eventually.h"
#include "support/TimeFactor.h"

namespace {

using namespace engine_test;
using client::RunnerFeedback;
using client::VarloPhaser;
using shared::client::VarloFeedback;
using shared::client::status::MeasurementPhase;
using shared::client::status::MeasurementStatus;

const auto* const trustedForPhaser = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

// A ticker clock that stands still but for the ticker's own pauses, each of which moves it on
// by the pause at once: every ticker record falls at an exact point of its pretest, however the
// machine schedules the ticker.
class SteppedTickerClock {
public:
    client::TickerClock clock() {
        return {[this] { return start_ + std::chrono::duration_cast<Clock::duration>(Duration(offset_.load())); },
                [this](Duration pause) { return advance(&offset_, pause); }};
    }

private:
    using Clock = std::chrono::steady_clock;
    static runtime::Task<void> advance(std::atomic<std::int64_t>* offset, Duration pause) {
        *offset += pause.count();
        co_return;
    }

    const Clock::time_point start_ = Clock::now();
    std::atomic<std::int64_t> offset_{0};
};

// The phase progress of a ticker record `elapsed` into a pretest of `duration`.
float tickerProgress(Duration elapsed, Duration duration) { return client::seconds_fraction(elapsed, duration) * 100.0f; }

// A phaser over a controller for `peer`, with the status queue in the test's hands. The grace
// and the initialisation's limit are the room a transfer has to drain and an answer to arrive,
// which a loaded machine and a sanitizer build need more of: an uplink whose completed
// notification comes after the grace limit ends with an earlier one (1 s was too short).
class PhaserRig {
public:
    PhaserRig(MeasurementPeer& peer, std::uint8_t downlink, std::uint8_t uplink, std::uint32_t totalPhases,
              Duration progressInterval = 100ms, Duration grace = tervane::testing::scaled(3s),
              client::TickerClock tickerClock = client::TickerClock::steady())
        : grace(grace), peer_(peer) {
        auto settings = settingsFor(peer, downlink, uplink);
        settings.progress_interval = progressInterval;
        settings.procedure_limits.grace = grace;
        settings.procedure_limits.init_exchange = tervane::testing::scaled(settings.procedure_limits.init_exchange);
        auto controller = makeController(rt, settings);
        if (!controller) {
            throw std::runtime_error("no controller");
        }
        auto [tx, rx] = runtime::unbounded_channel<MeasurementStatus>();
        status = std::move(rx);
        phaser.emplace(std::move(controller), std::move(tx), totalPhases, std::move(tickerClock));
    }
    ~PhaserRig() {
        if (phaser) {
            rt.block_on(phaser->cleanup());
        }
    }

    std::vector<MeasurementStatus> drain() {
        std::vector<MeasurementStatus> out;
        while (auto item = status.try_recv()) {
            out.push_back(std::move(*item));
        }
        return out;
    }

    // Puts a value of an earlier step into the feedback queue, as a late report would.
    void strayFeedback(VarloFeedback feedback) {
        auto& controller = phaser->controller();
        (void)controller.feedback_sender().send(RunnerFeedback{controller.last_step(), 0, 1, std::move(feedback)});
    }

    const Duration grace;
    runtime::Runtime rt{6};
    runtime::Receiver<MeasurementStatus> status;
    std::optional<VarloPhaser> phaser;

private:
    MeasurementPeer& peer_;
};

// Per connection, the bytes the server recorded for a transfer of `request`, sorted.
std::vector<std::uint64_t> serverBytes(const MeasurementPeer& peer, const std::string& request) {
    std::vector<std::uint64_t> bytes;
    for (const auto& r : recordsOf(peer, "transfer", request)) {
        bytes.push_back(r["bytes"].get<std::uint64_t>());
    }
    std::sort(bytes.begin(), bytes.end());
    return bytes;
}

std::vector<std::uint64_t> finalBytes(const shared::client::result::ThroughputResult& result) {
    std::vector<std::uint64_t> bytes;
    for (const auto& [runner, samples] : *result.raw_data) {
        bytes.push_back(samples.back().b);
    }
    std::sort(bytes.begin(), bytes.end());
    return bytes;
}

TEST(VarloPhaser, FourRunnersThroughEveryStepWithProgressInOrder) {
    MeasurementPeer peer(peerOptions());
    SteppedTickerClock tickerClock;
    PhaserRig rig(peer, 4, 4, 5, 100ms, tervane::testing::scaled(3s), tickerClock.clock());
    auto& phaser = *rig.phaser;

    ASSERT_TRUE(rig.rt.block_on(phaser.downlink_pretest(300ms)));
    auto rtt = rig.rt.block_on(phaser.rtt_tcp(10, 10ms, 2s, 8));
    ASSERT_TRUE(rtt) << rtt.error();
    auto down = rig.rt.block_on(phaser.downlink_test(1s));
    ASSERT_TRUE(down) << down.error();
    ASSERT_TRUE(rig.rt.block_on(phaser.uplink_pretest(300ms)));
    auto up = rig.rt.block_on(phaser.uplink_test(1s));
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(phaser.completed_phases(), 5u);

    // RTT TCP on runner 0 alone.
    EXPECT_EQ(recordsOf(peer, "request", "rtt-tcp").size(), 1u);
    EXPECT_EQ(rtt->rtt_result->num_requested, 10u);
    EXPECT_EQ(rtt->rtt_result->num_sent, 10u);
    EXPECT_EQ(rtt->rtts->size(), 10u);
    ASSERT_TRUE(rtt->rtt_result->connection_stream_info);
    ASSERT_EQ(rtt->rtt_result->connection_stream_info->size(), 1u);
    EXPECT_TRUE(rtt->rtt_result->rtt_stats->avg_ns);

    // Both tests over all four runners; each runner's last sample is what the server counted
    // on its connection (the uplink's values are the server's own notifications).
    for (const auto* result : {&*down, &*up}) {
        ASSERT_TRUE(result->raw_data);
        EXPECT_EQ(result->raw_data->size(), 4u);
        EXPECT_EQ(result->connection_stream_info->size(), 4u);
        for (const auto& [runner, samples] : *result->raw_data) {
            EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end(),
                                       [](const auto& a, const auto& b) { return a.time_ns < b.time_ns; }));
        }
        EXPECT_GT(*result->bps, 0u);
    }
    ASSERT_TRUE(tervane::testing::eventually([&] { return serverBytes(peer, "uplink-test").size() == 4; }));
    EXPECT_EQ(finalBytes(*down), serverBytes(peer, "downlink-test"));
    EXPECT_EQ(finalBytes(*up), serverBytes(peer, "uplink-test"));
    std::uint64_t sum = 0;
    for (auto b : finalBytes(*down)) {
        sum += b;
    }
    EXPECT_EQ(*down->bytes, sum);

    // Records in the order of the steps, total progress never falling, each success record at
    // (steps done) / 5, the last at 100.
    const auto records = rig.drain();
    ASSERT_FALSE(records.empty());
    const std::vector<MeasurementPhase> order = {MeasurementPhase::DownlinkPretest, MeasurementPhase::RttTcp,
                                                 MeasurementPhase::DownlinkTest, MeasurementPhase::UplinkPretest,
                                                 MeasurementPhase::UplinkTest};
    std::size_t stepIndex = 0;
    float lastTotal = 0.0f;
    std::map<MeasurementPhase, MeasurementStatus> lastOfPhase;
    for (const auto& r : records) {
        lastOfPhase[r.phase] = r;
        while (stepIndex < order.size() && order[stepIndex] != r.phase) {
            ++stepIndex;
        }
        ASSERT_LT(stepIndex, order.size()) << "record of phase " << int(r.phase) << " out of order";
        EXPECT_GE(r.total_progress, lastTotal);
        lastTotal = r.total_progress;
        EXPECT_LE(r.phase_progress, 100.0f);
        // Each test's rate in its own member, from its first progress record on; no other
        // record carries a rate, and only the RTT TCP step's success record its mean.
        const bool downlinkRate = r.phase == MeasurementPhase::DownlinkTest && r.phase_progress > 0.0f;
        const bool uplinkRate = r.phase == MeasurementPhase::UplinkTest && r.phase_progress > 0.0f;
        EXPECT_EQ(r.downlink_bps.has_value(), downlinkRate) << "phase " << int(r.phase) << " at " << r.phase_progress;
        EXPECT_EQ(r.uplink_bps.has_value(), uplinkRate) << "phase " << int(r.phase) << " at " << r.phase_progress;
        if (r.rtt_tcp_avg_ns) {
            EXPECT_TRUE(r.phase == MeasurementPhase::RttTcp && r.phase_progress == 100.0f) << int(r.phase);
        }
        EXPECT_FALSE(r.rtt_udp_avg_ns);
    }
    std::vector<float> successes;
    for (const auto phase : order) {
        EXPECT_EQ(lastOfPhase[phase].phase_progress, 100.0f);
        successes.push_back(lastOfPhase[phase].total_progress);
    }
    EXPECT_TRUE(lastOfPhase[MeasurementPhase::RttTcp].rtt_tcp_avg_ns);
    for (std::size_t i = 0; i < successes.size(); ++i) {
        EXPECT_FLOAT_EQ(successes[i], 20.0f * static_cast<float>(i + 1));
    }
    // The success records carry the results' own figures.
    EXPECT_EQ(*lastOfPhase[MeasurementPhase::RttTcp].rtt_tcp_avg_ns,
              static_cast<std::uint64_t>(rtt->rtt_result->rtt_stats->avg_ns->count()));
    EXPECT_EQ(static_cast<std::uint64_t>(*lastOfPhase[MeasurementPhase::DownlinkTest].downlink_bps), *down->bps);
    EXPECT_EQ(static_cast<std::uint64_t>(*lastOfPhase[MeasurementPhase::UplinkTest].uplink_bps), *up->bps);
    // The ticker sends from the pretest's start every progress interval while the pretest lasts:
    // a pretest of three intervals has its records at 0, 1/3 and 2/3, on the ticker's clock.
    for (const auto phase : {MeasurementPhase::DownlinkPretest, MeasurementPhase::UplinkPretest}) {
        SCOPED_TRACE(int(phase));
        std::vector<float> ticks;
        for (const auto& r : records) {
            if (r.phase == phase && r.phase_progress < 100.0f) {
                ticks.push_back(r.phase_progress);
            }
        }
        EXPECT_EQ(ticks, (std::vector<float>{0.0f, tickerProgress(100ms, 300ms), tickerProgress(200ms, 300ms)}));
    }
    EXPECT_TRUE(records.back().uplink_bps);
}

// Two runners against a server that paces its chunks half a second apart: a pretest that ends
// after its first pass (1 chunk each, 2 in all) is weak; one that completes its second pass
// (2 chunks each, 4 in all) is not.
TEST(VarloPhaser, AWeakPretestLetsItsTestRunOnRunnerZeroAlone) {
    struct Case {
        const char* name;
        bool downlink;
        Duration pretest;
        std::uint8_t connectionsAfter;
    };
    const std::vector<Case> cases = {
        {"downlink, 2 chunks", true, 0ms, 1},
        {"downlink, 4 chunks", true, 200ms, 2},
        {"uplink, 2 chunks", false, 0ms, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = peerOptions();
        options.knobs.downlinkRateBps = chunkSize * 8 * 2.0;
        MeasurementPeer peer(options);
        PhaserRig rig(peer, 2, 2, 5);
        auto& phaser = *rig.phaser;
        if (c.downlink) {
            ASSERT_TRUE(rig.rt.block_on(phaser.downlink_pretest(c.pretest)));
            EXPECT_EQ(phaser.controller().downlink_connections(), c.connectionsAfter);
            auto knobs = options.knobs;
            knobs.downlinkRateBps.reset();
            peer.setKnobs(knobs);
            auto down = rig.rt.block_on(phaser.downlink_test(500ms));
            ASSERT_TRUE(down) << down.error();
            EXPECT_EQ(down->raw_data->size(), c.connectionsAfter);
            EXPECT_EQ(recordsOf(peer, "request", "downlink-test").size(), c.connectionsAfter);
        } else {
            ASSERT_TRUE(rig.rt.block_on(phaser.uplink_pretest(c.pretest)));
            EXPECT_EQ(phaser.controller().uplink_connections(), c.connectionsAfter);
            auto up = rig.rt.block_on(phaser.uplink_test(500ms));
            ASSERT_TRUE(up) << up.error();
            EXPECT_EQ(up->raw_data->size(), c.connectionsAfter);
        }
    }
}

// A late value of an earlier step (a TCP ping report that trails the pong list, a test sample)
// is passed over by every later step instead of failing it.
TEST(VarloPhaser, NoStepReadsTheFeedbackOfAnEarlierStep) {
    MeasurementPeer peer(peerOptions());
    PhaserRig rig(peer, 2, 2, 5);
    auto& phaser = *rig.phaser;
    ASSERT_TRUE(rig.rt.block_on(phaser.rtt_tcp(5, 5ms, 2s, 8)));
    rig.strayFeedback({VarloFeedback::RttTcpPingProgress{5}});
    auto down = rig.rt.block_on(phaser.downlink_test(500ms));
    ASSERT_TRUE(down) << "a stray ping report must not fail the downlink test: " << down.error();
    EXPECT_EQ(down->raw_data->size(), 2u);

    rig.strayFeedback({VarloFeedback::DownlinkTestProgress{1, 400ms, 12345}});
    rig.strayFeedback({VarloFeedback::DownlinkTestCompleted{1, std::pair<Duration, std::uint64_t>{400ms, 1}}});
    ASSERT_TRUE(rig.rt.block_on(phaser.uplink_pretest(100ms)));
    rig.strayFeedback({VarloFeedback::UplinkPretestCompleted{std::uint32_t{99}}});
    auto up = rig.rt.block_on(phaser.uplink_test(500ms));
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(finalBytes(*up).size(), 2u);
    rig.strayFeedback({VarloFeedback::UplinkTestCompleted{0, shared::fail("stale")}});
    auto again = rig.rt.block_on(phaser.rtt_tcp(3, 5ms, 2s, 8));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->rtts->size(), 3u);
}

TEST(VarloPhaser, AKilledConnectionFailsItsTestAndIsRevivedForTheNextStep) {
    auto options = peerOptions();
    options.knobs.faults.push_back({Request::DownlinkTest, true, Fault::CloseInChunk, "", 1});
    MeasurementPeer peer(options);
    PhaserRig rig(peer, 4, 4, 5);
    auto& phaser = *rig.phaser;
    auto down = rig.rt.block_on(phaser.downlink_test(500ms));
    ASSERT_FALSE(down);
    EXPECT_EQ(phaser.completed_phases(), 0u) << "a failed step makes no success record";
    ASSERT_TRUE(tervane::testing::eventually([&] { return phaser.controller().runners_started() == 4; }));
    std::this_thread::sleep_for(100ms);
    auto up = rig.rt.block_on(phaser.uplink_test(500ms));
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(up->raw_data->size(), 4u);
    EXPECT_EQ(phaser.controller().runners_started(), 5u);
}

TEST(VarloPhaser, AStalledRunnerEndsItsTestWithinTheProceduresDeadline) {
    auto options = peerOptions();
    options.knobs.faults.push_back({Request::DownlinkTest, true, Fault::Stall, "", 1});
    MeasurementPeer peer(options);
    // The grace here is the deadline under test, as the other tests' settings give it.
    PhaserRig rig(peer, 2, 2, 5, 100ms, 1s);
    const auto started = std::chrono::steady_clock::now();
    auto down = rig.rt.block_on(rig.phaser->downlink_test(500ms));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), protocol::textReadTimedOut);
    // duration + 2 × grace, and some room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms + 2 * rig.grace + tervane::testing::scaled(1500ms));
    ASSERT_TRUE(rig.rt.block_on(rig.phaser->downlink_pretest(100ms)));
}

TEST(VarloPhaser, PretestTickerRecords) {
    struct Case {
        const char* name;
        Duration interval;
        Duration pretest;
        std::vector<float> ticks;  // the phase progress of the ticker's records
    };
    const Case cases[] = {
        {"progress interval longer than the pretest: one ticker record, at the start", 5s, 300ms, {0.0f}},
        {"an interval of a quarter: four records from the start", 75ms, 300ms,
         {0.0f, tickerProgress(75ms, 300ms), tickerProgress(150ms, 300ms), tickerProgress(225ms, 300ms)}},
        {"an interval that does not divide the pretest", 200ms, 300ms, {0.0f, tickerProgress(200ms, 300ms)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementPeer peer(peerOptions());
        SteppedTickerClock tickerClock;
        PhaserRig rig(peer, 2, 2, 6, c.interval, tervane::testing::scaled(3s), tickerClock.clock());
        // A record of the step before, so that the pretest's share of the total is its second.
        rig.phaser->progress_skip_phase();
        ASSERT_TRUE(rig.rt.block_on(rig.phaser->downlink_pretest(c.pretest)));
        const auto records = rig.drain();
        ASSERT_EQ(records.size(), c.ticks.size() + 1);
        for (std::size_t i = 0; i < c.ticks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(records[i].phase, MeasurementPhase::DownlinkPretest);
            EXPECT_EQ(records[i].phase_progress, c.ticks[i]);
            EXPECT_FLOAT_EQ(records[i].total_progress, (1.0f + c.ticks[i] / 100.0f) / 6 * 100.0f);
            EXPECT_FALSE(records[i].downlink_bps || records[i].uplink_bps || records[i].rtt_tcp_avg_ns);
        }
        EXPECT_EQ(records.back().phase_progress, 100.0f);
        EXPECT_FLOAT_EQ(records.back().total_progress, 200.0f / 6);
    }
    {
        SCOPED_TRACE("failed pretest: no record follows the failure");
        auto options = peerOptions();
        options.knobs.faults.push_back({Request::DownlinkTest, true, Fault::CloseInChunk, "", 1});
        MeasurementPeer peer(options);
        PhaserRig rig(peer, 1, 1, 5, 20ms);
        ASSERT_FALSE(rig.rt.block_on(rig.phaser->downlink_test(300ms)));
        auto knobs = options.knobs;
        knobs.faults.clear();
        knobs.refuseToken = true;
        peer.setKnobs(knobs);
        ASSERT_TRUE(tervane::testing::eventually([&] { return recordsOf(peer, "close").size() >= 2; }));
        std::this_thread::sleep_for(100ms);
        (void)rig.drain();
        auto pretest = rig.rt.block_on(rig.phaser->downlink_pretest(2s));
        ASSERT_FALSE(pretest);
        EXPECT_EQ(pretest.error(), "invalid token");
        const auto before = rig.drain().size();
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(rig.drain().empty()) << before << " records before the failure, none after";
        EXPECT_EQ(rig.phaser->completed_phases(), 0u);
    }
}

}  // namespace
