#include "client/VarloRunner.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <type_traits>
#include <utility>

#include "runtime/Time.h"
#include "shared/Log.h"

namespace client {

using shared::client::Command;
using shared::client::VarloFeedback;

namespace {

constexpr const char* logTarget = "client";

// A procedure's exception becomes its completion's error text, so that every acknowledgement
// is followed by a completion; an abort of the runner task still ends it.
template <class T>
runtime::Task<shared::Expected<T>> guarded(runtime::Task<shared::Expected<T>> procedure) {
    try {
        co_return co_await std::move(procedure);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) {
            throw;
        }
        co_return shared::fail(e.what());
    } catch (const std::exception& e) {
        co_return shared::fail(e.what());
    }
}

}  // namespace

shared::Expected<VarloRunner> VarloRunner::create(std::uint8_t runner_id, shared::tokenhelper::ZeptToken token,
                                                  protocol::StreamWrapper stream, CommandReceiver command_rx,
                                                  FeedbackSender feedback_tx, std::uint32_t buffer_multiplier,
                                                  protocol::SharedRandomData random_data, Duration progress_interval,
                                                  shared::stopcondition::StopCondition stop_condition,
                                                  RunnerLimits limits, protocol::ProcedureLimits procedure_limits) {
    auto made = protocol::ClientProtocol::create(std::move(stream), std::move(token), buffer_multiplier,
                                                 std::move(random_data), progress_interval, stop_condition,
                                                 procedure_limits);
    if (!made) {
        return shared::fail(made.error());
    }
    return VarloRunner(runner_id, std::move(*made), std::move(command_rx), std::move(feedback_tx),
                       std::move(stop_condition), limits);
}

VarloRunner::VarloRunner(std::uint8_t runner_id, protocol::ClientProtocol protocol, CommandReceiver command_rx,
                         FeedbackSender feedback_tx, shared::stopcondition::StopCondition stop_condition,
                         RunnerLimits limits)
    : protocol_(std::move(protocol)),
      stop_condition_(std::move(stop_condition)),
      command_rx_(std::move(command_rx)),
      feedback_tx_(std::move(feedback_tx)),
      runner_id_(runner_id),
      limits_(limits) {}

bool VarloRunner::send(std::uint64_t step, VarloFeedback feedback) const {
    return feedback_tx_.send(RunnerFeedback{step, runner_id_, incarnation_, std::move(feedback)});
}

runtime::Task<shared::Expected<void>> VarloRunner::run() {
    for (;;) {
        if (stop_condition_.should_stop()) {
            co_return shared::fail(protocol::textAborted);
        }
        if (protocol_.connection().shut_down()) {
            co_return shared::fail(textConnectionClosed);
        }
        auto received = co_await runtime::timeout(limits_.command_wait, command_rx_.recv());
        if (!received) {
            // The connection is given up like a failed one; the next step revives the runner.
            protocol_.connection().shutdown();
            co_return shared::fail(textCommandWaitElapsed);
        }
        if (!*received) {
            co_return shared::fail("error receiving command: " + received->error().to_string());
        }
        const RunnerCommand& item = received->value();
        if (runner_id_ >= item.participants) {
            continue;
        }
        ZEPT_LOG(Trace, logTarget, "Received command: " + shared::client::to_debug_string(item.command));
        bool quit = false;
        if (auto done = co_await execute(item.step, item.command, quit); !done) {
            co_return done;
        }
        if (quit) {
            co_return shared::Expected<void>{};
        }
    }
}

runtime::Task<shared::Expected<void>> VarloRunner::execute(std::uint64_t step, const Command& command, bool& quit) {
    const shared::Expected<void> feedbackFailed = shared::fail(textFeedbackFailed);
    const std::uint8_t id = runner_id_;
    // Progress goes out from the procedures' own tasks; a value the controller no longer takes
    // is dropped.
    auto throughputProgress = [this, step, id](bool downlink) -> protocol::ProgressCallback {
        return [tx = feedback_tx_, step, id, incarnation = incarnation_, downlink](Duration elapsed,
                                                                                   std::uint64_t bytes) {
            VarloFeedback feedback = downlink ? VarloFeedback{VarloFeedback::DownlinkTestProgress{id, elapsed, bytes}}
                                              : VarloFeedback{VarloFeedback::UplinkTestProgress{id, elapsed, bytes}};
            tx.send(RunnerFeedback{step, id, incarnation, std::move(feedback)});
        };
    };

    if (const auto* c = std::get_if<Command::DownlinkPretest>(&command.value)) {
        if (!send(step, {VarloFeedback::DownlinkPretestAck{}})) {
            co_return feedbackFailed;
        }
        auto result = co_await guarded(protocol_.downlink_pretest(c->duration));
        if (!send(step, {VarloFeedback::DownlinkPretestCompleted{std::move(result)}})) {
            co_return feedbackFailed;
        }
    } else if (const auto* c = std::get_if<Command::UplinkPretest>(&command.value)) {
        if (!send(step, {VarloFeedback::UplinkPretestAck{}})) {
            co_return feedbackFailed;
        }
        auto result = co_await guarded(protocol_.uplink_pretest(c->duration));
        if (!send(step, {VarloFeedback::UplinkPretestCompleted{std::move(result)}})) {
            co_return feedbackFailed;
        }
    } else if (const auto* c = std::get_if<Command::DownlinkTest>(&command.value)) {
        if (!send(step, {VarloFeedback::DownlinkTestAck{id, stream_info_}})) {
            co_return feedbackFailed;
        }
        auto result = co_await guarded(protocol_.downlink_test(c->duration, throughputProgress(true)));
        if (!send(step, {VarloFeedback::DownlinkTestCompleted{id, std::move(result)}})) {
            co_return feedbackFailed;
        }
    } else if (const auto* c = std::get_if<Command::UplinkTest>(&command.value)) {
        if (!send(step, {VarloFeedback::UplinkTestAck{id, stream_info_}})) {
            co_return feedbackFailed;
        }
        auto result = co_await guarded(protocol_.uplink_test(c->duration, throughputProgress(false)));
        if (!send(step, {VarloFeedback::UplinkTestCompleted{id, std::move(result)}})) {
            co_return feedbackFailed;
        }
    } else if (const auto* c = std::get_if<Command::RttTcpPing>(&command.value)) {
        if (!send(step, {VarloFeedback::RttTcpPingAck{id, stream_info_}})) {
            co_return feedbackFailed;
        }
        const auto& p = c->params;
        auto progress = [tx = feedback_tx_, step, id, incarnation = incarnation_](std::uint32_t pings_done) {
            tx.send(RunnerFeedback{step, id, incarnation, VarloFeedback{VarloFeedback::RttTcpPingProgress{pings_done}}});
        };
        auto result = co_await guarded(
            protocol_.rtt_tcp_ping(p.num_pings, p.payload_size, p.ping_interval, p.timebox, std::move(progress)));
        if (!send(step, {VarloFeedback::RttTcpPong{std::move(result)}})) {
            co_return feedbackFailed;
        }
    } else if (const auto* c = std::get_if<Command::Quit>(&command.value)) {
        if (!c->targets(id)) {
            co_return shared::Expected<void>{};
        }
        zeptproto::Msg msg;
        msg.set_message_id(0);
        msg.mutable_quit_request();
        // Whatever the answer, or none within the limit, the runner ends.
        try {
            (void)co_await protocol_.connection().pb_req_resp(msg, runtime::deadline_after(limits_.quit_answer));
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) {
                throw;
            }
        }
        protocol_.connection().shutdown();
        quit = true;
    }
    co_return shared::Expected<void>{};
}

}  // namespace client
