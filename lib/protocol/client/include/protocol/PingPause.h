#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "runtime/Runtime.h"
#include "runtime/Time.h"
#include "shared/Duration.h"
#include "shared/stopcondition/StopCondition.h"

namespace protocol {

// The pauses between the pings of one series (TCP or UDP). A plain sleep of the interval would
// hold a stopped measurement (and a caller freeing the client) for as long as the interval is,
// minutes for a careless setting: a pause looks at the stop condition every `poll`.
//
// A pause is armed before the ping it follows is sent, and the pinging loop awaits it itself:
//
//     pause.arm(interval);               // before the ping's send instant is taken
//     ... send the ping ...
//     while (pause.next_slice()) {
//         co_await pause.slice();
//     }
//     if (pause.stopped()) { ... }
//
// Between a ping's send and the pinging thread's sleep, the server's thread, woken onto this
// processor, waits for it; setting a timer there would be a system call (in a virtual machine
// often an exit to the host) inside the round trip. Here the timer of the pause's first slice
// is set before the send, the wait after it only parks the task behind a gate timer that never
// expires on its own, and the pause makes no coroutine frame of its own. One pair of timers
// serves the whole series; everything runs on the series' strand.
class PingPause {
public:
    template <class Executor>
    PingPause(const Executor& executor, shared::stopcondition::StopCondition stop, shared::Duration poll)
        : state_(std::make_shared<State>(executor)),
          stop_(std::move(stop)),
          slice_(std::chrono::duration_cast<runtime::Clock::duration>(
              std::max<shared::Duration>(poll, std::chrono::milliseconds(1)))) {}
    ~PingPause() {
        state_->timer.cancel();
        state_->gate.cancel();
    }
    PingPause(const PingPause&) = delete;
    PingPause& operator=(const PingPause&) = delete;

    // Starts the pause of `interval` from now (a pause of none is over at once).
    void arm(shared::Duration interval) {
        const auto now = runtime::Clock::now();
        end_ = now + std::chrono::duration_cast<runtime::Clock::duration>(interval);
        stopped_ = false;
        if (end_ > now) {
            arm_slice(now);
        }
    }

    // Whether the pause goes on (then await slice()): false once its time has come, or once
    // the stop condition holds (then stopped() says so).
    bool next_slice() {
        if (stop_.should_stop()) {
            stopped_ = true;
            return false;
        }
        if (!state_->armed) {
            const auto now = runtime::Clock::now();
            if (now >= end_) {
                return false;
            }
            arm_slice(now);
        }
        state_->gate.expires_at(runtime::Clock::time_point::max());
        return true;
    }

    // The wait for the slice that next_slice() found running; it ends when that slice's timer
    // fires (which opens the gate).
    auto slice() { return state_->gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }

    bool stopped() const { return stopped_; }

private:
    struct State {
        template <class Executor>
        explicit State(const Executor& executor) : timer(executor), gate(executor) {}
        boost::asio::steady_timer timer;
        boost::asio::steady_timer gate;
        bool armed = false;
        // Tells a slice's own firing from that of one re-armed over (which fires cancelled).
        std::uint64_t arming = 0;
    };

    void arm_slice(runtime::Clock::time_point now) {
        state_->armed = true;
        const std::uint64_t arming = ++state_->arming;
        state_->timer.expires_at(std::min(end_, now + slice_));
        state_->timer.async_wait([weak = std::weak_ptr(state_), arming](const boost::system::error_code&) {
            if (auto state = weak.lock(); state && state->arming == arming) {
                state->armed = false;
                state->gate.cancel();
            }
        });
    }

    std::shared_ptr<State> state_;
    shared::stopcondition::StopCondition stop_;
    runtime::Clock::duration slice_;
    runtime::Clock::time_point end_{};
    bool stopped_ = false;
};

}  // namespace protocol
