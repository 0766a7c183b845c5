#pragma once

// What travels between the controller and its runners, and the bounds of a runner's waits.

#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/Broadcast.h"
#include "runtime/Queue.h"
#include "shared/Duration.h"
#include "shared/client/Command.h"
#include "shared/client/VarloFeedback.h"

namespace client {

using shared::Duration;

// One broadcast item: the runners whose index is below `participants` carry `command` out.
// `step` numbers the controller's broadcasts; a runner tags every feedback value of the
// command with it, so that a step reads only its own feedback and never a late value of an
// earlier step (the TCP ping reports are detached and may trail the pong list).
struct RunnerCommand {
    std::uint8_t participants = 0;
    std::uint64_t step = 0;
    shared::client::Command command;
};

// One value on the feedback queue. `incarnation` identifies the runner task (a revived runner
// gets a new one). Without `feedback` the item is the notice a runner task sends when it ends:
// a step still waiting for that runner then stops waiting for it.
struct RunnerFeedback {
    std::uint64_t step = 0;
    std::uint8_t runner_id = 0;
    std::uint64_t incarnation = 0;
    std::optional<shared::client::VarloFeedback> feedback;
};

using CommandSender = runtime::BroadcastSender<RunnerCommand>;
using CommandReceiver = runtime::BroadcastReceiver<RunnerCommand>;
using FeedbackSender = runtime::Sender<RunnerFeedback>;
using FeedbackReceiver = runtime::Receiver<RunnerFeedback>;

// How long a runner waits outside its test procedures (whose reads and writes have deadlines
// of their own, protocol::ProcedureLimits). A runner that misses one of these ends like a
// failed runner: its connection is given up and the next step revives it.
struct RunnerLimits {
    // Idle time between two commands. Longer than any step the runner sits out (the TCP pings
    // on runner 0, the UDP pings, a test on fewer connections); an idle runner that reaches it
    // costs only a new connection at the next step.
    Duration command_wait = std::chrono::seconds(60);
    // The answer to the QuitRequest: the connect limit of the set-up, since a server that is
    // alive answers at once.
    Duration quit_answer = std::chrono::seconds(5);
};

// Texts of a runner's own failures.
inline constexpr const char* textConnectionClosed = "connection has been closed, runner needs to be restarted";
inline constexpr const char* textFeedbackFailed = "failed to send feedback to controller";
inline constexpr const char* textCommandWaitElapsed = "no command within the idle limit of the runner";

}  // namespace client
