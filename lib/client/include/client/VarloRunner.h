#pragma once

#include <cstdint>
#include <optional>

#include "client/RunnerChannels.h"
#include "protocol/ClientProtocol.h"
#include "shared/client/result/MeasurementResult.h"

namespace client {

// One measurement connection driven by the controller's commands: each command a runner takes
// part in is carried out through the connection's test procedure, and its feedback goes to the
// controller's queue tagged with the command's step.
//
// Threads: run() and every use of protocol() are awaited on the connection's strand
// (executor()). One runner per connection; the runner is its connection's only writer.
// Liveness: each command ends within its procedure's deadlines; the wait for a command is
// bounded by RunnerLimits::command_wait and the QuitRequest answer by quit_answer.
class VarloRunner {
public:
    // Error: "buffer multiplier can not be zero" (the protocol object's).
    static shared::Expected<VarloRunner> create(std::uint8_t runner_id, shared::tokenhelper::ZeptToken token,
                                                protocol::StreamWrapper stream, CommandReceiver command_rx,
                                                FeedbackSender feedback_tx, std::uint32_t buffer_multiplier,
                                                protocol::SharedRandomData random_data, Duration progress_interval,
                                                shared::stopcondition::StopCondition stop_condition,
                                                RunnerLimits limits = {}, protocol::ProcedureLimits procedure_limits = {});

    VarloRunner(VarloRunner&&) noexcept = default;
    VarloRunner& operator=(VarloRunner&&) noexcept = default;

    void set_connection_info(std::optional<shared::client::result::ConnectionStreamInfo> info) {
        stream_info_ = std::move(info);
    }
    // The incarnation this runner's feedback carries (the controller numbers its runner tasks).
    void set_incarnation(std::uint64_t incarnation) { incarnation_ = incarnation; }

    // Carries out commands until Quit (success) or an error: a stop, a shut-down connection, a
    // failed command receipt, the idle limit, or feedback the controller no longer takes.
    runtime::Task<shared::Expected<void>> run();

    protocol::ClientProtocol& protocol() { return protocol_; }
    const std::optional<shared::client::result::ConnectionStreamInfo>& stream_info() const { return stream_info_; }
    std::uint8_t runner_id() const { return runner_id_; }
    runtime::Strand executor() { return protocol_.connection().stream().executor(); }

private:
    VarloRunner(std::uint8_t runner_id, protocol::ClientProtocol protocol, CommandReceiver command_rx,
                FeedbackSender feedback_tx, shared::stopcondition::StopCondition stop_condition, RunnerLimits limits);

    bool send(std::uint64_t step, shared::client::VarloFeedback feedback) const;
    // Carries one command out; an error ends the runner.
    runtime::Task<shared::Expected<void>> execute(std::uint64_t step, const shared::client::Command& command,
                                                  bool& quit);

    protocol::ClientProtocol protocol_;
    std::optional<shared::client::result::ConnectionStreamInfo> stream_info_;
    shared::stopcondition::StopCondition stop_condition_;
    CommandReceiver command_rx_;
    FeedbackSender feedback_tx_;
    std::uint8_t runner_id_;
    std::uint64_t incarnation_ = 0;
    RunnerLimits limits_;
};

}  // namespace client
