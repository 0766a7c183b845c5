#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/Runtime.h"
#include "runtime/detail/WaitList.h"
#include "shared/Expected.h"

namespace runtime {

// Why a spawned task gave no value.
struct JoinError {
    enum class Kind { Cancelled, Failed };
    Kind kind = Kind::Failed;
    // Failed: the text of the exception that ended the task.
    std::string text;

    std::string to_string() const { return kind == Kind::Cancelled ? "task was cancelled" : "task failed: " + text; }
};

namespace detail {

template <class T>
struct TaskState {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit TaskState(Strand strand) : strand(std::move(strand)) {}

    Strand strand;
    boost::asio::cancellation_signal abort_signal;  // touched on `strand` only
    std::mutex mutex;
    std::optional<shared::Expected<Value, JoinError>> result;
    bool abort_requested = false;
    std::optional<Waiter> joiner;

    void finish(shared::Expected<Value, JoinError> outcome) {
        std::unique_lock lock(mutex);
        result.emplace(std::move(outcome));
        auto waiter = std::exchange(joiner, std::nullopt);
        lock.unlock();
        if (waiter) {
            std::move(*waiter).complete({});
        }
    }
};

inline JoinError join_error_of(std::exception_ptr error, bool abort_requested) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (abort_requested && e.code() == boost::asio::error::operation_aborted) {
            return {JoinError::Kind::Cancelled, {}};
        }
        return {JoinError::Kind::Failed, e.what()};
    } catch (const std::exception& e) {
        return {JoinError::Kind::Failed, e.what()};
    } catch (...) {
        return {JoinError::Kind::Failed, "unknown exception"};
    }
}

inline Strand as_strand(const Executor& executor) {
    if (const Strand* strand = executor.target<Strand>()) {
        return *strand;
    }
    if (const auto* context = executor.target<boost::asio::io_context::executor_type>()) {
        return boost::asio::make_strand(*context);
    }
    throw std::invalid_argument("runtime::spawn needs an io_context executor or a strand of one");
}

}  // namespace detail

// The handle of a spawned task. join() gives the task's value, or why it has none: the task
// threw (Failed, with the exception's text) or was aborted (Cancelled). Dropping the handle
// detaches the task, which then runs on to its end. Move-only; one task joins it.
template <class T>
class JoinHandle {
public:
    using Value = typename detail::TaskState<T>::Value;

    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }

    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    // Asks the task to stop: the operation it awaits (or its next one) ends with
    // operation_aborted. A task that has finished is not affected.
    void abort() const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->result) {
                return;
            }
            state_->abort_requested = true;
        }
        boost::asio::post(state_->strand, [state = state_] { state->abort_signal.emit(boost::asio::cancellation_type::all); });
    }

    // Waits for the end of the task.
    Task<shared::Expected<Value, JoinError>> join() {
        co_await wait(boost::asio::use_awaitable);
        std::lock_guard lock(state_->mutex);
        co_return std::move(*state_->result);
    }

private:
    template <class Token>
    auto wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = state_](auto handler) {
                std::unique_lock lock(state->mutex);
                if (state->result) {
                    lock.unlock();
                    detail::Waiter(0, std::move(handler)).complete({});
                    return;
                }
                state->joiner.emplace(0, std::move(handler));
                // A cancelled join just stops waiting; the task goes on.
                if (auto slot = state->joiner->slot(); slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr(state)](boost::asio::cancellation_type) {
                        if (auto locked = weak.lock()) {
                            std::unique_lock inner(locked->mutex);
                            auto waiter = std::exchange(locked->joiner, std::nullopt);
                            inner.unlock();
                            if (waiter) {
                                std::move(*waiter).complete(boost::asio::error::operation_aborted);
                            }
                        }
                    });
                }
            },
            token);
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `executor` (a strand is used as it is; another io_context executor gets a
// strand of its own for the task) and returns its join handle.
template <class T>
JoinHandle<T> spawn(const Executor& executor, Task<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>(detail::as_strand(executor));
    auto slot = state->abort_signal.slot();
    auto finish = [state](std::exception_ptr error, auto... value) {
        bool aborted = false;
        {
            std::lock_guard lock(state->mutex);
            aborted = state->abort_requested;
        }
        if (error) {
            state->finish(shared::unexpected(detail::join_error_of(error, aborted)));
        } else if constexpr (sizeof...(value) == 0) {
            state->finish(std::monostate{});
        } else {
            state->finish(std::move(*value)...);
        }
    };
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(state->strand, std::move(task), boost::asio::bind_cancellation_slot(slot, std::move(finish)));
    } else {
        boost::asio::co_spawn(state->strand, Runtime::optional_result(std::move(task)),
                              boost::asio::bind_cancellation_slot(slot, std::move(finish)));
    }
    return JoinHandle<T>(std::move(state));
}

// Starts `task` without a handle; an exception that ends it is dropped.
template <class T>
void spawn_detached(const Executor& executor, Task<T> task) {
    boost::asio::co_spawn(detail::as_strand(executor), std::move(task), boost::asio::detached);
}

}  // namespace runtime
