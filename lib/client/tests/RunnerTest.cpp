// The runner alone on real connections to the loopback server: which commands it takes, the
// feedback it sends, and every way its command loop ends.

#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "client/VarloRunner.h"
#include "runtime/Spawn.h"
#include "runtime/Time.h"
#include "support/Eventually.h"
#include "support/TimeFactor.h"

namespace {

using namespace engine_test;
using client::RunnerCommand;
using client::RunnerFeedback;
using client::VarloRunner;
using shared::client::Command;
using shared::client::VarloFeedback;

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

using RunHandle = runtime::JoinHandle<shared::Expected<void>>;

// Runners on connections of their own to one server, with the controller's two channels in the
// test's hands.
class RunnerRig {
public:
    explicit RunnerRig(MeasurementPeer::Options options = peerOptions()) : peer(std::move(options)) {
        auto [tx, rx] = runtime::unbounded_channel<RunnerFeedback>();
        feedbackTx = std::move(tx);
        feedbackRx = std::move(rx);
    }

    VarloRunner makeRunner(std::uint8_t id, client::RunnerLimits limits = {}) {
        const auto settings = settingsFor(peer);
        protocol::ClientStreamOptions options;
        options.host = "localhost";
        auto stream = rt.block_on(protocol::open_client_stream(rt.make_strand(), endpointOf(peer), options));
        EXPECT_TRUE(stream) << stream.error();
        auto runner = VarloRunner::create(id, settings.token, std::move(*stream), commands.subscribe(), feedbackTx, 64,
                                          random, settings.progress_interval,
                                          shared::stopcondition::StopCondition(stopFlag, std::nullopt), limits,
                                          settings.procedure_limits);
        EXPECT_TRUE(runner) << runner.error();
        auto init = rt.block_on(runtime::spawn(runner->executor(),
                                               [](VarloRunner* r) -> runtime::Task<bool> {
                                                   co_return (co_await r->protocol().measurement_init()).has_value();
                                               }(&*runner))
                                    .join());
        EXPECT_TRUE(init && *init);
        runner->set_incarnation(100 + id);
        return std::move(*runner);
    }

    RunHandle start(VarloRunner runner) {
        auto strand = runner.executor();
        return runtime::spawn(strand, [](VarloRunner r) -> runtime::Task<shared::Expected<void>> {
            co_return co_await r.run();
        }(std::move(runner)));
    }

    void broadcast(std::uint8_t participants, Command command) {
        (void)commands.send(RunnerCommand{participants, ++step, std::move(command)});
    }

    // The next feedback value, or nothing within `bound`.
    std::optional<RunnerFeedback> next(Duration bound = 10s) {
        auto got = rt.block_on(runtime::timeout(bound, feedbackRx.recv()));
        if (!got || !*got) {
            return std::nullopt;
        }
        return std::move(**got);
    }

    shared::Expected<void> result(RunHandle& handle, Duration bound = 10s) {
        auto joined = rt.block_on(runtime::timeout(bound, handle.join()));
        if (!joined) {
            return shared::fail("runner did not end in time");
        }
        if (!*joined) {
            return shared::fail("runner task: " + joined->error().to_string());
        }
        return std::move(**joined);
    }

    runtime::Runtime rt{4};
    MeasurementPeer peer;
    client::CommandSender commands = runtime::broadcast_channel<RunnerCommand>(16);
    client::FeedbackSender feedbackTx;
    client::FeedbackReceiver feedbackRx;
    protocol::SharedRandomData random = protocol::make_random_data();
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t step = 0;
};

template <class T>
bool holds(const RunnerFeedback& item) {
    return item.feedback && std::holds_alternative<T>(item.feedback->value);
}

TEST(VarloRunner, OnlyRunnersBelowTheParticipantCountActAndFeedbackCarriesStepAndRunner) {
    RunnerRig rig;
    std::vector<RunHandle> runs;
    for (std::uint8_t id = 0; id < 3; ++id) {
        runs.push_back(rig.start(rig.makeRunner(id)));
    }
    rig.broadcast(0, Command{Command::DownlinkPretest{100ms}});
    rig.broadcast(2, Command{Command::DownlinkPretest{100ms}});
    std::map<std::uint8_t, std::vector<std::size_t>> kinds;
    for (int i = 0; i < 4; ++i) {
        auto item = rig.next();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->step, 2u) << "the broadcast with no participant is taken by nobody";
        EXPECT_EQ(item->incarnation, 100u + item->runner_id);
        kinds[item->runner_id].push_back(item->feedback->value.index());
        if (holds<VarloFeedback::DownlinkPretestCompleted>(*item)) {
            const auto& done = std::get<VarloFeedback::DownlinkPretestCompleted>(item->feedback->value);
            EXPECT_TRUE(done.pretest_result) << done.pretest_result.error();
        }
    }
    EXPECT_EQ(kinds.size(), 2u);
    EXPECT_FALSE(kinds.contains(2)) << "runner 2 is not below 2 participants";
    for (const auto& [id, seen] : kinds) {
        EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1})) << "ack, then completion, runner " << int(id);
    }
    EXPECT_EQ(recordsOf(rig.peer, "request", "downlink-pretest").size() >= 2, true);

    // Quit for runner 2 alone: runner 2 ends, the others go on taking commands.
    rig.broadcast(3, Command{Command::Quit{2}});
    auto quitted = rig.result(runs[2]);
    EXPECT_TRUE(quitted) << quitted.error();
    EXPECT_FALSE(runs[0].is_finished());
    rig.broadcast(3, Command{Command::Quit{}});
    for (std::size_t id = 0; id < 2; ++id) {
        auto ended = rig.result(runs[id]);
        EXPECT_TRUE(ended) << ended.error();
    }
    EXPECT_TRUE(rig.peer.waitForRecord([](const nlohmann::json& r) { return r["event"] == "close" && r["reason"] == "quit"; }));
}

TEST(VarloRunner, AFailedProcedureLeavesTheRunnerWaitingForTheNextCommand) {
    auto options = peerOptions();
    options.knobs.faults.push_back({Request::UplinkPretest, false, Fault::ErrorAnswer, "no uplink today", 1});
    RunnerRig rig(options);
    auto run = rig.start(rig.makeRunner(0));
    rig.broadcast(1, Command{Command::UplinkPretest{100ms}});
    ASSERT_TRUE(rig.next());  // ack
    auto failed = rig.next();
    ASSERT_TRUE(failed && holds<VarloFeedback::UplinkPretestCompleted>(*failed));
    EXPECT_EQ(std::get<VarloFeedback::UplinkPretestCompleted>(failed->feedback->value).pretest_result.error(),
              "no uplink today");
    rig.broadcast(1, Command{Command::UplinkPretest{100ms}});
    ASSERT_TRUE(rig.next());
    auto done = rig.next();
    ASSERT_TRUE(done && holds<VarloFeedback::UplinkPretestCompleted>(*done));
    EXPECT_TRUE(std::get<VarloFeedback::UplinkPretestCompleted>(done->feedback->value).pretest_result);
    rig.broadcast(1, Command{Command::Quit{}});
    EXPECT_TRUE(rig.result(run));
}

// Every way the loop ends with an error, each with its text.
TEST(VarloRunner, EndsWithTheTextOfWhatEndedIt) {
    struct Case {
        const char* name;
        std::function<void(RunnerRig&)> provoke;
        std::string text;
        client::RunnerLimits limits;
    };
    const std::vector<Case> cases = {
        {"stop before a command", [](RunnerRig& rig) { rig.stopFlag->store(true); }, protocol::textAborted, {}},
        {"idle beyond the command wait", [](RunnerRig&) {}, client::textCommandWaitElapsed, {300ms, 5s}},
        {"command channel closed", [](RunnerRig& rig) { rig.commands.reset(); }, "error receiving command: channel closed", {}},
        {"commands lost by lagging",
         [](RunnerRig& rig) {
             for (int i = 0; i < 20; ++i) {
                 rig.broadcast(0, Command{Command::Quit{}});
             }
         },
         "error receiving command: channel lagged by 4", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerRig rig;
        auto runner = rig.makeRunner(0, c.limits);
        c.provoke(rig);
        auto run = rig.start(std::move(runner));
        auto ended = rig.result(run);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error(), c.text);
    }
}

TEST(VarloRunner, FailedFeedbackSendEndsTheRunnerBeforeTheProcedureRuns) {
    RunnerRig rig;
    auto run = rig.start(rig.makeRunner(0));
    rig.feedbackRx.reset();
    rig.broadcast(1, Command{Command::DownlinkTest{1s}});
    auto ended = rig.result(run);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), client::textFeedbackFailed);
    EXPECT_TRUE(recordsOf(rig.peer, "request", "downlink-test").empty());
}

TEST(VarloRunner, AServerThatNeverAnswersQuitHoldsTheRunnerOnlyForTheQuitLimit) {
    auto options = peerOptions();
    options.knobs.faults.push_back({Request::Quit, false, Fault::Stall});
    RunnerRig rig(options);
    auto run = rig.start(rig.makeRunner(0, {60s, 300ms}));
    const auto started = std::chrono::steady_clock::now();
    rig.broadcast(1, Command{Command::Quit{}});
    auto ended = rig.result(run);
    EXPECT_TRUE(ended) << "a Quit without answer still ends the runner with success";
    // The runner's other limit is 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms + tervane::testing::scaled(2700ms, 30s));
}

TEST(VarloRunner, TcpPingsAndTheirProgressCarryTheStepOfTheirCommand) {
    RunnerRig rig;
    auto run = rig.start(rig.makeRunner(0));
    rig.broadcast(1, Command{Command::RttTcpPing{{7, 5, 5ms, 5s, 8}}});
    std::vector<std::size_t> kinds;
    std::optional<RunnerFeedback> pong;
    while (!pong) {
        auto item = rig.next();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->step, 1u);
        kinds.push_back(item->feedback->value.index());
        if (holds<VarloFeedback::RttTcpPong>(*item)) {
            pong = std::move(item);
        }
    }
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), VarloFeedback::Variant(VarloFeedback::RttTcpPingAck{}).index());
    const auto& result = std::get<VarloFeedback::RttTcpPong>(pong->feedback->value).pong_result;
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), 5u);
    EXPECT_EQ(recordsOf(rig.peer, "request", "rtt-tcp").size(), 1u);
    rig.broadcast(1, Command{Command::Quit{}});
    EXPECT_TRUE(rig.result(run));
}

}  // namespace
