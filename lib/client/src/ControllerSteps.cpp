// The controller's side of the measurement steps: one broadcast, then the feedback of the
// runners that took the command on, until each has completed it or ended.

#include <chrono>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "client/VarloController.h"
#include "shared/Log.h"

namespace client {

using shared::client::Command;
using shared::client::VarloFeedback;

namespace {

constexpr const char* logTarget = "client";
constexpr const char* textNoParticipant = "no runner takes part in the step";

std::string ended_text(std::uint8_t runner) {
    return "runner " + std::to_string(runner) + " ended before it completed its task";
}

}  // namespace

float throughput_rate(Duration elapsed, std::uint64_t bytes) {
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() == 0) {
        return 0.0f;
    }
    return static_cast<float>(static_cast<double>(bytes) * 8.0 / std::chrono::duration<double>(elapsed).count());
}

// The runners a step waits for: those that were alive, and took part, when its command went
// out. Feedback of another step (a late ping report, say) or of a runner task that has been
// replaced is passed over, so a step reads only what belongs to it.
class VarloController::Step {
public:
    struct Event {
        std::uint8_t runner = 0;
        // Empty: the runner ended without completing the step.
        std::optional<VarloFeedback> feedback;
        bool acknowledged = false;
    };

    Step(std::uint64_t id, std::map<std::uint8_t, std::uint64_t> expected) : id_(id), expected_(std::move(expected)) {}

    bool empty() const { return expected_.empty(); }
    bool done() const { return closed_ || finished_.size() >= expected_.size(); }
    void acknowledge(std::uint8_t runner) { acknowledged_.insert(runner); }
    void complete(std::uint8_t runner) {
        finished_.insert(runner);
        ++completed_;
    }
    // Runners that handed back their part of the step (a failed part included).
    std::size_t completed() const { return completed_; }

    runtime::Task<Event> next(FeedbackReceiver& feedback) {
        for (;;) {
            // The controller holds a sender itself: the queue does not close under a step.
            auto item = co_await feedback.recv();
            if (!item) {
                closed_ = true;
                co_return Event{0, std::nullopt, false};
            }
            const auto expected = expected_.find(item->runner_id);
            const bool ours = expected != expected_.end() && expected->second == item->incarnation &&
                              !finished_.contains(item->runner_id);
            if (!item->feedback) {
                if (ours) {
                    finished_.insert(item->runner_id);
                    co_return Event{item->runner_id, std::nullopt, acknowledged_.contains(item->runner_id)};
                }
                continue;
            }
            if (!ours || item->step != id_) {
                ZEPT_LOG(Debug, logTarget, "ignoring feedback of an earlier step: " + shared::client::to_debug_string(*item->feedback));
                continue;
            }
            co_return Event{item->runner_id, std::move(item->feedback), acknowledged_.contains(item->runner_id)};
        }
    }

private:
    std::uint64_t id_;
    std::map<std::uint8_t, std::uint64_t> expected_;
    std::set<std::uint8_t> acknowledged_;
    std::set<std::uint8_t> finished_;
    std::size_t completed_ = 0;
    bool closed_ = false;
};

// Why a runner ended without completing its part: a runner that sees a stop between two
// commands ends before it takes the next one on, and a step it leaves so fails with the stop's
// text like every step a stop ends early.
std::string VarloController::left_text(std::uint8_t runner) const {
    return stop_condition_.should_stop() ? std::string(protocol::textAborted) : ended_text(runner);
}

runtime::Task<VarloController::Step> VarloController::start_step(std::uint8_t participants, Command command) {
    auto runners = co_await runners_.lock();
    std::map<std::uint8_t, std::uint64_t> expected;
    for (std::size_t index = 0; index < runners->size() && index < participants; ++index) {
        const auto& entry = (*runners)[index];
        if (!entry.task.is_finished()) {
            expected.emplace(static_cast<std::uint8_t>(index), entry.incarnation);
        }
    }
    const std::uint64_t id = ++next_step_;
    // A failed send (no runner listening) changes nothing: the step then waits for no one.
    (void)command_tx_.send(RunnerCommand{participants, id, std::move(command)});
    co_return Step(id, std::move(expected));
}

runtime::Task<shared::Expected<std::uint64_t>> VarloController::downlink_pretest(Duration duration) {
    co_return co_await pretest(true, duration);
}

runtime::Task<shared::Expected<std::uint64_t>> VarloController::uplink_pretest(Duration duration) {
    co_return co_await pretest(false, duration);
}

runtime::Task<shared::Expected<std::uint64_t>> VarloController::pretest(bool downlink, Duration duration) {
    if (auto revived = co_await resurrect_failed_runners(); !revived) {
        co_return shared::fail(revived.error());
    }
    Step step = co_await start_step(downlink ? downlink_connections_ : uplink_connections_,
                                    downlink ? Command{Command::DownlinkPretest{duration}}
                                             : Command{Command::UplinkPretest{duration}});
    if (step.empty()) {
        co_return shared::fail(textNoParticipant);
    }
    std::uint64_t chunks = 0;
    // A pretest in which no runner completed its passes has measured nothing: it fails with the
    // first runner's text instead of passing as a weak pretest of 0 chunks.
    std::size_t succeeded = 0;
    std::optional<std::string> first_error;
    while (!step.done()) {
        auto event = co_await step.next(feedback_rx_);
        if (!event.feedback) {
            if (event.acknowledged) {
                ZEPT_LOG(Error, logTarget, "task failed: " + ended_text(event.runner));
            }
            if (!first_error) {
                first_error = left_text(event.runner);
            }
            continue;
        }
        const auto& value = event.feedback->value;
        const VarloFeedback::PretestResult* result = nullptr;
        if (downlink && std::holds_alternative<VarloFeedback::DownlinkPretestAck>(value)) {
            step.acknowledge(event.runner);
            continue;
        }
        if (!downlink && std::holds_alternative<VarloFeedback::UplinkPretestAck>(value)) {
            step.acknowledge(event.runner);
            continue;
        }
        if (const auto* c = std::get_if<VarloFeedback::DownlinkPretestCompleted>(&value); c && downlink) {
            result = &c->pretest_result;
        } else if (const auto* u = std::get_if<VarloFeedback::UplinkPretestCompleted>(&value); u && !downlink) {
            result = &u->pretest_result;
        }
        if (result == nullptr) {
            ZEPT_LOG(Trace, logTarget, "unexpected feedback from runner: " + shared::client::to_debug_string(*event.feedback));
            co_return shared::fail("unexpected feedback from runner");
        }
        if (*result) {
            chunks += **result;
            ++succeeded;
        } else {
            ZEPT_LOG(Error, logTarget, "task failed: " + result->error());
            if (!first_error) {
                first_error = result->error();
            }
        }
        step.complete(event.runner);
    }
    if (succeeded == 0 && first_error) {
        co_return shared::fail(*first_error);
    }
    co_return chunks;
}

runtime::Task<shared::Expected<RttTcpCollection>> VarloController::rtt_tcp_ping(
    shared::client::RttTcpPingParams params, std::function<void(std::uint32_t)> progress) {
    if (auto revived = co_await resurrect_failed_runners(); !revived) {
        co_return shared::fail(revived.error());
    }
    Step step = co_await start_step(1, Command{Command::RttTcpPing{params}});
    if (step.empty()) {
        co_return shared::fail(textNoParticipant);
    }
    std::vector<ConnectionStreamInfo> infos;
    for (;;) {
        auto event = co_await step.next(feedback_rx_);
        if (!event.feedback) {
            co_return shared::fail(left_text(event.runner));
        }
        auto& value = event.feedback->value;
        if (auto* ack = std::get_if<VarloFeedback::RttTcpPingAck>(&value)) {
            step.acknowledge(event.runner);
            if (ack->stream_info) {
                infos.push_back(std::move(*ack->stream_info));
            }
        } else if (const auto* report = std::get_if<VarloFeedback::RttTcpPingProgress>(&value)) {
            if (progress) {
                progress(report->pings_done);
            }
        } else if (auto* pong = std::get_if<VarloFeedback::RttTcpPong>(&value)) {
            if (!pong->pong_result) {
                co_return shared::fail(pong->pong_result.error());
            }
            RttTcpCollection collected;
            collected.pongs = std::move(*pong->pong_result);
            if (!infos.empty()) {
                collected.stream_infos = std::move(infos);
            }
            co_return collected;
        } else {
            ZEPT_LOG(Warn, logTarget, "unexpected feedback from runner: " + shared::client::to_debug_string(*event.feedback));
        }
    }
}

runtime::Task<shared::Expected<ThroughputCollection>> VarloController::downlink_test(Duration duration,
                                                                                     std::function<void(float)> progress) {
    co_return co_await throughput(true, duration, std::move(progress));
}

runtime::Task<shared::Expected<ThroughputCollection>> VarloController::uplink_test(Duration duration,
                                                                                   std::function<void(float)> progress) {
    co_return co_await throughput(false, duration, std::move(progress));
}

runtime::Task<shared::Expected<ThroughputCollection>> VarloController::throughput(bool downlink, Duration duration,
                                                                                  std::function<void(float)> progress) {
    using Clock = std::chrono::steady_clock;
    if (auto revived = co_await resurrect_failed_runners(); !revived) {
        co_return shared::fail(revived.error());
    }
    Step step = co_await start_step(downlink ? downlink_connections_ : uplink_connections_,
                                    downlink ? Command{Command::DownlinkTest{duration}}
                                             : Command{Command::UplinkTest{duration}});
    if (step.empty()) {
        co_return shared::fail(textNoParticipant);
    }
    auto last_report = Clock::now();
    const auto interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(progress_interval_).count();
    std::map<std::uint8_t, std::pair<Duration, std::uint64_t>> latest;
    ThroughputHistory history;
    std::vector<ConnectionStreamInfo> infos;
    // The first runner that left the step before it took the command on.
    std::optional<std::string> left;

    auto report = [&] {
        float sum = 0.0f;
        for (const auto& entry : latest) {
            sum += throughput_rate(entry.second.first, entry.second.second);
            history[entry.first][entry.second.first] = entry.second.second;
        }
        if (progress) {
            progress(sum);
        }
        last_report = Clock::now();
    };

    while (!step.done()) {
        auto event = co_await step.next(feedback_rx_);
        if (!event.feedback) {
            if (event.acknowledged || stop_condition_.should_stop()) {
                co_return shared::fail(left_text(event.runner));
            }
            if (!left) {
                left = ended_text(event.runner);
            }
            continue;
        }
        if (!downlink) {
            ZEPT_LOG(Debug, logTarget, "Received update: " + shared::client::to_debug_string(*event.feedback));
        }
        auto& value = event.feedback->value;
        std::optional<ConnectionStreamInfo>* ack_info = nullptr;
        const std::pair<Duration, std::uint64_t>* sample = nullptr;
        std::pair<Duration, std::uint64_t> sample_value;
        VarloFeedback::TestResult* completion = nullptr;
        std::uint8_t runner = event.runner;
        if (downlink) {
            if (auto* a = std::get_if<VarloFeedback::DownlinkTestAck>(&value)) {
                ack_info = &a->stream_info;
            } else if (auto* p = std::get_if<VarloFeedback::DownlinkTestProgress>(&value)) {
                sample_value = {p->elapsed, p->bytes};
                sample = &sample_value;
                runner = p->runner_id;
            } else if (auto* c = std::get_if<VarloFeedback::DownlinkTestCompleted>(&value)) {
                completion = &c->test_result;
                runner = c->runner_id;
            }
        } else {
            if (auto* a = std::get_if<VarloFeedback::UplinkTestAck>(&value)) {
                ack_info = &a->stream_info;
            } else if (auto* p = std::get_if<VarloFeedback::UplinkTestProgress>(&value)) {
                sample_value = {p->elapsed, p->bytes};
                sample = &sample_value;
                runner = p->runner_id;
            } else if (auto* c = std::get_if<VarloFeedback::UplinkTestCompleted>(&value)) {
                completion = &c->test_result;
                runner = c->runner_id;
            }
        }
        if (ack_info != nullptr) {
            step.acknowledge(event.runner);
            if (*ack_info) {
                infos.push_back(std::move(**ack_info));
            }
        } else if (sample != nullptr) {
            latest[runner] = *sample;
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_report).count();
            if (since >= interval_ms) {
                report();
            }
        } else if (completion != nullptr) {
            if (!*completion) {
                co_return shared::fail(completion->error());
            }
            latest[runner] = **completion;
            step.complete(event.runner);
        } else if (downlink) {
            co_return shared::fail("unexpected feedback from runner " + shared::client::to_debug_string(*event.feedback));
        } else {
            ZEPT_LOG(Warn, logTarget,
                     "ignoring unexpected feedback from runner: " + shared::client::to_debug_string(*event.feedback));
        }
    }

    // A step that no runner took on has measured nothing.
    if (step.completed() == 0) {
        co_return shared::fail(left.value_or(textNoParticipant));
    }
    ThroughputCollection collected;
    for (const auto& entry : latest) {
        collected.total_bytes += entry.second.second;
        history[entry.first][entry.second.first] = entry.second.second;
    }
    collected.history = std::move(history);
    if (!infos.empty()) {
        collected.stream_infos = std::move(infos);
    }
    co_return collected;
}

}  // namespace client
