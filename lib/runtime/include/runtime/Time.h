#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "runtime/Runtime.h"
#include "shared/Expected.h"

namespace runtime {

using Clock = std::chrono::steady_clock;
// An optional point in time after which an operation gives up; empty: no limit.
using Deadline = std::optional<Clock::time_point>;

// The text of an operation that reached its time limit.
inline constexpr const char* deadlineElapsed = "deadline has elapsed";

inline Deadline deadline_after(std::chrono::nanoseconds limit) { return Clock::now() + limit; }

// Sleeps on the calling coroutine's executor. A cancelled sleep ends early with
// operation_aborted thrown.
inline Task<void> sleep(std::chrono::nanoseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

inline Task<void> sleep_until(Clock::time_point when) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

struct Elapsed {
    std::string to_string() const { return deadlineElapsed; }
};

// Runs `task` until `deadline`; when the deadline comes first the task is cancelled (its
// awaited operation ends with operation_aborted) and Elapsed is returned. Without a deadline
// the task just runs.
template <class T>
Task<shared::Expected<std::conditional_t<std::is_void_v<T>, std::monostate, T>, Elapsed>> timeout_at(Deadline deadline,
                                                                                                    Task<T> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    if (!deadline) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return std::monostate{};
        } else {
            co_return co_await std::move(task);
        }
    }
    auto outcome = co_await (std::move(task) || sleep_until(*deadline));
    if (outcome.index() == 1) {
        co_return shared::unexpected(Elapsed{});
    }
    if constexpr (std::is_void_v<T>) {
        co_return std::monostate{};
    } else {
        co_return Value(std::move(std::get<0>(outcome)));
    }
}

template <class T>
auto timeout(std::chrono::nanoseconds limit, Task<T> task) {
    return timeout_at(deadline_after(limit), std::move(task));
}

}  // namespace runtime
