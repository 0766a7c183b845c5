#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "runtime/Runtime.h"
#include "runtime/Time.h"
#include "shared/Duration.h"
#include "shared/stopcondition/StopCondition.h"

namespace protocol {

// The pauses between the pings of one series (TCP or UDP). A plain sleep of the interval would
// hold a stopped measurement (and a caller freeing the client) for as long as the interval is,
// minutes for a careless setting: a pause looks at the stop condition every `poll`.
//
// One timer serves the whole series, and the pinging loop awaits it itself:
//
//     pause.begin(interval);
//     while (pause.next_slice()) {
//         co_await pause.slice();
//     }
//     if (pause.stopped()) { ... }
//
// so that a pause makes no coroutine frame and no timer of its own: whatever the pinging task
// does between a ping's send and its wait for the next one runs while that ping is on its way,
// on the thread that is to read its answer.
class PingPause {
public:
    template <class Executor>
    PingPause(const Executor& executor, shared::stopcondition::StopCondition stop, shared::Duration poll)
        : timer_(executor),
          stop_(std::move(stop)),
          slice_(std::chrono::duration_cast<runtime::Clock::duration>(
              std::max<shared::Duration>(poll, std::chrono::milliseconds(1)))) {}

    void begin(shared::Duration interval) {
        end_ = runtime::Clock::now() + std::chrono::duration_cast<runtime::Clock::duration>(interval);
        stopped_ = false;
    }

    // Arms the timer for the pause's next slice; false once the pause is over: its time has
    // come, or the stop condition holds (then stopped() says so).
    bool next_slice() {
        if (stop_.should_stop()) {
            stopped_ = true;
            return false;
        }
        const auto now = runtime::Clock::now();
        if (now >= end_) {
            return false;
        }
        timer_.expires_at(std::min(end_, now + slice_));
        return true;
    }

    // The wait for the slice armed by next_slice().
    auto slice() { return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }

    bool stopped() const { return stopped_; }

private:
    boost::asio::steady_timer timer_;
    shared::stopcondition::StopCondition stop_;
    runtime::Clock::duration slice_;
    runtime::Clock::time_point end_{};
    bool stopped_ = false;
};

}  // namespace protocol
