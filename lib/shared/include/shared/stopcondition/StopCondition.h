#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "shared/Duration.h"

namespace shared::stopcondition {

// Decides whether a measurement must stop: on request from outside (the shared flag) or when
// the overall time limit has passed. Every long-running task of the client holds a copy and
// polls it; copies keep their own timer and share one flag.
//
// Thread safety: should_stop() may be called from any thread while another sets the flag; the
// flag only ever goes from false to true, so an atomic load and store are all it needs.
// reset_timer() changes only the copy it is called on.
class StopCondition {
public:
    using Clock = std::chrono::steady_clock;
    using StopFlag = std::shared_ptr<std::atomic<bool>>;

    // The timer starts now. A null flag is replaced by a fresh one that nobody else can set.
    StopCondition(StopFlag stop_flag, std::optional<Duration> timeout);

    void reset_timer() { start_ = Clock::now(); }
    // True once the flag is set, or once strictly more than `timeout` has passed since start.
    bool should_stop() const { return should_stop_at(Clock::now()); }
    bool should_stop_at(Clock::time_point now) const;
    StopFlag get_stop_flag() const { return stop_flag_; }

    const std::optional<Duration>& timeout() const { return timeout_; }
    Clock::time_point start() const { return start_; }

private:
    std::optional<Duration> timeout_;
    StopFlag stop_flag_;
    Clock::time_point start_;
};

}  // namespace shared::stopcondition
