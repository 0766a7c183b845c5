// The UDP round trips against the measurement peer's UDP port, with its knobs that drop and
// swap answers.

#include <gtest/gtest.h>

#include <set>

#include "EngineFixture.h"
#include "client/VarloPhaser.h"
#include "support/TimeFactor.h"

namespace engine_test {
namespace {

using shared::client::result::RttUdpResult;
using shared::client::status::MeasurementPhase;
using shared::client::status::MeasurementStatus;

struct UdpRun {
    shared::Expected<RttUdpResult> result = shared::fail("not run");
    std::vector<MeasurementStatus> records;
};

UdpRun runUdp(MeasurementPeer& peer, std::uint32_t pings, Duration timebox = 5s, Duration receiveTimeout = 300ms,
              std::shared_ptr<std::atomic<bool>> stopFlag = nullptr, std::function<void()> onStart = {}) {
    runtime::Runtime rt(4);
    auto settings = settingsFor(peer, 1, 1);
    if (stopFlag) {
        settings.stop_condition = shared::stopcondition::StopCondition(stopFlag, std::nullopt);
    }
    auto controller = makeController(rt, std::move(settings));
    UdpRun run;
    if (!controller) {
        return run;
    }
    auto [tx, rx] = runtime::unbounded_channel<MeasurementStatus>();
    client::VarloPhaser phaser(std::move(controller), tx, 2);
    if (onStart) {
        onStart();
    }
    run.result = rt.block_on(phaser.rtt_udp(pings, 2ms, timebox, receiveTimeout));
    rt.block_on(phaser.cleanup());
    // Progress tasks may still be on their way.
    std::this_thread::sleep_for(50ms);
    while (auto item = rx.try_recv()) {
        run.records.push_back(std::move(*item));
    }
    return run;
}

struct KnobCase {
    const char* name;
    std::set<std::uint32_t> drop;
    bool dropAll;
    std::set<std::uint32_t> delay;
    std::uint32_t lost;
    std::uint32_t outOfOrder;
    std::set<std::uint32_t> flaggedOutOfOrder;
};

TEST(RttUdp, LossAndOrderFollowTheServersAnswers) {
    const std::uint32_t pings = 10;
    const KnobCase cases[] = {
        {"all answered", {}, false, {}, 0, 0, {}},
        {"two dropped", {2, 5}, false, {}, 2, 0, {}},
        // A trailing unanswered ping is lost too, not left out.
        {"last dropped", {9}, false, {}, 1, 0, {}},
        {"answers of 3 and 4 swapped", {}, false, {3}, 0, 2, {3, 4}},
        {"none answered", {}, true, {}, pings, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementPeer peer(peerOptions());
        auto knobs = MeasurementPeer::Knobs{};
        knobs.udpDrop = c.drop;
        knobs.udpDropAll = c.dropAll;
        knobs.udpDelay = c.delay;
        peer.setKnobs(knobs);
        auto run = runUdp(peer, pings);
        ASSERT_TRUE(run.result) << run.result.error();
        const auto& r = *run.result;
        EXPECT_EQ(r.rtt_result->num_requested, pings);
        EXPECT_EQ(r.rtt_result->num_sent, pings);
        EXPECT_EQ(r.num_lost, c.lost);
        EXPECT_EQ(r.num_out_of_order, c.outOfOrder);
        ASSERT_TRUE(r.packet_loss);
        EXPECT_FLOAT_EQ(*r.packet_loss, static_cast<float>(c.lost) / pings);
        ASSERT_EQ(r.rtts->size(), pings);
        for (std::uint32_t k = 0; k < pings; ++k) {
            const auto& e = (*r.rtts)[k];
            const bool lost = c.dropAll || c.drop.count(k) > 0;
            EXPECT_EQ(e.l, lost) << k;
            EXPECT_EQ(e.rtt_info.has_value(), !lost) << k;
            EXPECT_EQ(e.o, c.flaggedOutOfOrder.count(k) > 0) << k;
        }
        EXPECT_EQ(r.rtt_result->rtt_stats->avg_ns.has_value(), !c.dropAll);
        EXPECT_FALSE(r.rtt_result->connection_stream_info);
        // Progress: a start record, then records of this phase that end at 100 % and carry
        // no measured value.
        ASSERT_FALSE(run.records.empty());
        EXPECT_EQ(run.records.front().phase_progress, 0.0f);
        float highest = 0.0f;
        for (const auto& s : run.records) {
            EXPECT_EQ(s.phase, MeasurementPhase::RttUdp);
            EXPECT_FALSE(s.rtt_udp_avg_ns);
            highest = std::max(highest, s.phase_progress);
        }
        EXPECT_EQ(highest, 100.0f);
        EXPECT_EQ(run.records.back().total_progress, 50.0f);
    }
}

TEST(RttUdp, LimitsAndErrors) {
    MeasurementPeer peer(peerOptions());
    {
        SCOPED_TRACE("no pings");
        auto run = runUdp(peer, 0);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error(), "number of pings must be > 0");
        EXPECT_EQ(run.records.size(), 1u);
    }
    {
        SCOPED_TRACE("zero time box");
        auto run = runUdp(peer, 10, 0s);
        ASSERT_TRUE(run.result) << run.result.error();
        EXPECT_EQ(run.result->rtt_result->num_sent, 0u);
        EXPECT_FALSE(run.result->packet_loss);
        EXPECT_TRUE(run.result->rtts->empty());
        EXPECT_FALSE(run.result->rtt_result->rtt_stats->avg_ns);
    }
    {
        SCOPED_TRACE("stop request");
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::thread stopper;
        std::chrono::steady_clock::time_point start;
        auto run = runUdp(peer, 10000, 30s, 2s, flag, [&] {
            start = std::chrono::steady_clock::now();
            stopper = std::thread([flag] {
                std::this_thread::sleep_for(200ms);
                flag->store(true);
            });
        });
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(3s, 15s));
        // A series cut short is no series of the pings asked for: no result, the stop's text.
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error(), "aborted on timeout or user request");
    }
    {
        // Every ping sent, none answered: the receiver's wait for an answer, far longer than
        // the room the run has, ends at the stop, which cuts the series short too (its pings
        // are not lost, they were not waited for).
        SCOPED_TRACE("stop while the receiver waits");
        MeasurementPeer::Knobs knobs;
        knobs.udpDropAll = true;
        peer.setKnobs(knobs);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::thread stopper;
        std::chrono::steady_clock::time_point stoppedAt;
        auto run = runUdp(peer, 3, tervane::testing::scaled(60s), tervane::testing::scaled(30s), flag, [&] {
            stopper = std::thread([flag, &stoppedAt] {
                std::this_thread::sleep_for(300ms);
                stoppedAt = std::chrono::steady_clock::now();
                flag->store(true);
            });
        });
        const auto returnedAt = std::chrono::steady_clock::now();
        stopper.join();
        EXPECT_LT(returnedAt - stoppedAt, tervane::testing::scaled(5s, 20s));
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error(), "aborted on timeout or user request");
    }
}

}  // namespace
}  // namespace engine_test
