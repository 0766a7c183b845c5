#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "protocol/StreamWrapper.h"
#include "shared/Duration.h"
#include "shared/stopcondition/StopCondition.h"

namespace protocol::detail {

// The stop condition is only polled, and a procedure checks it before each chunk or ping; a
// read that waits for a stalled server would never get there. While a StopWatch lives, a
// coroutine on the connection's strand looks at the condition every `poll` and, once it holds,
// shuts the socket down, which ends the waiting read or write at once; the procedure then sees
// the stop and reports it.
//
// Made and destroyed on the connection's strand, where the watcher runs too: the watcher
// touches the stream only while its StopWatch lives.
class StopWatch {
public:
    StopWatch(const StreamWrapper& stream, shared::stopcondition::StopCondition stop, shared::Duration poll)
        : state_(std::make_shared<State>(stream.executor())) {
        boost::asio::co_spawn(stream.executor(), watch(state_, &stream, std::move(stop), poll), boost::asio::detached);
    }
    ~StopWatch() {
        state_->done = true;
        state_->timer.cancel();
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

private:
    struct State {
        explicit State(const runtime::Strand& strand) : timer(strand) {}
        boost::asio::steady_timer timer;
        bool done = false;
    };

    static runtime::Task<void> watch(std::shared_ptr<State> state, const StreamWrapper* stream,
                                     shared::stopcondition::StopCondition stop, shared::Duration poll) {
        while (!state->done) {
            if (stop.should_stop()) {
                stream->shutdown();
                co_return;
            }
            state->timer.expires_after(poll);
            auto [ec] = co_await state->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)ec;  // cancelled only when done, which the flag tells
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace protocol::detail
