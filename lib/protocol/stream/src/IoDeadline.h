#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/Runtime.h"
#include "runtime/Time.h"

namespace protocol::detail {

// Bounds the I/O steps of one half of a connection by deadlines, without a timer per step: one
// timer stays armed for the current deadline, and a chunk transfer that reads or writes
// thousands of chunks under the same deadline re-arms nothing. When the timer fires during a
// step, the step is cancelled through a signal of its own; the caller's cancellation (an abort,
// the loser of a race) is forwarded to that signal as well.
//
// Everything here runs on the connection's strand.
class IoDeadline {
public:
    explicit IoDeadline(const runtime::Strand& strand) : state_(std::make_shared<State>(strand)) {}
    IoDeadline(const IoDeadline&) = delete;
    IoDeadline& operator=(const IoDeadline&) = delete;
    ~IoDeadline() {
        state_->timer.cancel();
        state_->poke_timer.cancel();
    }

    // Every step of a connection runs on its strand; one that does not would race with the
    // other half.
    bool on_strand() const { return state_->strand.running_in_this_thread(); }

    // Starts one step bounded by `deadline`; false when the deadline has passed already.
    bool begin(const runtime::Deadline& deadline) {
        auto& s = *state_;
        ++s.step;
        s.deadline = deadline;
        s.expired = false;
        s.interrupted = false;
        if (!deadline) {
            return true;
        }
        if (runtime::Clock::now() >= *deadline) {
            s.expired = true;
            return false;
        }
        if (s.armed != *deadline) {
            s.armed = *deadline;
            ++s.arming;
            s.timer.expires_at(*deadline);
            s.timer.async_wait([weak = std::weak_ptr(state_), arming = s.arming](boost::system::error_code ec) {
                auto locked = weak.lock();
                if (ec || !locked || locked->arming != arming) {
                    return;
                }
                locked->armed = runtime::Clock::time_point::max();
                if (locked->active && locked->deadline && *locked->deadline <= runtime::Clock::now()) {
                    locked->expired = true;
                    locked->signal.emit(boost::asio::cancellation_type::terminal);
                }
            });
        }
        return true;
    }

    // Runs one asynchronous step, `initiate(token)`, under the current deadline; completes with
    // the step's (error_code, bytes).
    template <class Initiate>
    runtime::Task<std::tuple<boost::system::error_code, std::size_t>> run(Initiate initiate) {
        boost::asio::cancellation_state caller = co_await boost::asio::this_coro::cancellation_state;
        auto outer = caller.slot();
        auto* state = state_.get();
        if (outer.is_connected()) {
            outer.assign([state](boost::asio::cancellation_type type) { state->signal.emit(type); });
        }
        state->active = true;
        auto result = co_await initiate(
            boost::asio::bind_cancellation_slot(state->signal.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
        state->active = false;
        co_return result;
    }

    // Cancels the step under way from outside it (posted, so it never runs inside the step's
    // own handler); a later step is not affected. A composed operation may be between two of
    // its inner steps when the signal comes, with nothing to cancel: the signal is repeated,
    // a millisecond apart, until the step has ended.
    void interrupt() {
        auto& s = *state_;
        s.interrupted = true;
        poke(state_, s.step, true);
    }

    bool expired() const { return state_->expired; }
    bool interrupted() const { return state_->interrupted; }

private:
    struct State;
    static void poke(const std::shared_ptr<State>& state, std::uint64_t step, bool first) {
        auto fire = [weak = std::weak_ptr(state), step](boost::system::error_code ec) {
            auto locked = weak.lock();
            if (ec || !locked || !locked->active || locked->step != step) {
                return;
            }
            locked->signal.emit(boost::asio::cancellation_type::terminal);
            poke(locked, step, false);
        };
        if (first) {
            boost::asio::post(state->poke_timer.get_executor(), [fire]() mutable { fire({}); });
        } else {
            state->poke_timer.expires_after(std::chrono::milliseconds(1));
            state->poke_timer.async_wait(fire);
        }
    }

    struct State {
        explicit State(const runtime::Strand& strand) : strand(strand), timer(strand), poke_timer(strand) {}
        runtime::Strand strand;
        boost::asio::steady_timer timer;
        boost::asio::steady_timer poke_timer;
        boost::asio::cancellation_signal signal;
        runtime::Clock::time_point armed = runtime::Clock::time_point::max();
        std::uint64_t arming = 0;
        std::uint64_t step = 0;
        runtime::Deadline deadline;
        bool active = false;
        bool expired = false;
        bool interrupted = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace protocol::detail
