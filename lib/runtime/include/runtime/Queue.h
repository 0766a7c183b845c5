#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/Runtime.h"
#include "shared/Expected.h"
#include "runtime/detail/WaitList.h"

namespace runtime {

namespace detail {

template <class T>
struct QueueState {
    std::mutex mutex;
    std::deque<T> items;
    WaitList receivers_waiting;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;  // no further item is accepted

    void cancel(std::uint64_t id) {
        std::unique_lock lock(mutex);
        auto waiter = receivers_waiting.take(id);
        lock.unlock();
        if (waiter) {
            std::move(*waiter).complete(boost::asio::error::operation_aborted);
        }
    }

    // Under lock: the queue will never give another item once it is closed and drained.
    void close_locked(std::unique_lock<std::mutex>& lock) {
        closed = true;
        auto waiting = receivers_waiting.take_all();
        lock.unlock();
        for (auto& waiter : waiting) {
            std::move(waiter).complete({});
        }
    }
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end of an unbounded multi-producer queue. Copies are further senders; the
// queue closes for its receivers once every sender is gone (or close() is called) and its
// remaining items have been taken. Sending never waits.
//
// Thread safety: senders and receivers may be used from any thread; one object is used by one
// task at a time.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the queue is closed or no receiver is left; the item is then dropped.
    bool send(T item) const {
        if (!state_) {
            return false;
        }
        std::unique_lock lock(state_->mutex);
        if (state_->closed || state_->receivers == 0) {
            return false;
        }
        state_->items.push_back(std::move(item));
        if (!state_->receivers_waiting.empty()) {
            auto waiter = state_->receivers_waiting.pop();
            lock.unlock();
            std::move(waiter).complete({});
        }
        return true;
    }

    // Closes the queue for every sender at once.
    void close() const {
        if (state_) {
            std::unique_lock lock(state_->mutex);
            state_->close_locked(lock);
        }
    }

    bool is_closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return state_->closed || state_->receivers == 0;
    }

    // This sender goes away; the last one closes the queue.
    void reset() {
        if (!state_) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->close_locked(lock);
        } else {
            lock.unlock();
        }
        state_.reset();
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

enum class TryRecvError { Empty, Closed };

// The receiving end. Copies are further receivers of the same queue (each item goes to one of
// them). When the last receiver is gone, sends fail and the items left are dropped.
template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    Receiver(const Receiver& other) : Receiver(other.state_) {}
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { reset(); }

    // The next item, or nothing once the queue is closed and empty. Waits while it is open and
    // empty. Throws system_error (operation_aborted) when the wait is cancelled; an item that
    // arrives just as a racing operation wins may be taken by the cancelled receive and lost.
    Task<std::optional<T>> recv() {
        for (;;) {
            auto item = try_recv();
            if (item.has_value()) {
                co_return std::move(item).value();
            }
            if (item.error() == TryRecvError::Closed) {
                co_return std::nullopt;
            }
            co_await wait(boost::asio::use_awaitable);
        }
    }

    // An item if one is there, else why not.
    shared::Expected<T, TryRecvError> try_recv() {
        if (!state_) {
            return shared::unexpected(TryRecvError::Closed);
        }
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
            T item = std::move(state_->items.front());
            state_->items.pop_front();
            return item;
        }
        return shared::unexpected(state_->closed ? TryRecvError::Closed : TryRecvError::Empty);
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    void reset() {
        if (!state_) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        if (--state_->receivers == 0) {
            state_->items.clear();
        }
        lock.unlock();
        state_.reset();
    }

private:
    // Completes when an item may be there or the queue has closed.
    template <class Token>
    auto wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = state_](auto handler) {
                std::unique_lock lock(state->mutex);
                if (!state->items.empty() || state->closed) {
                    lock.unlock();
                    detail::Waiter(0, std::move(handler)).complete({});
                    return;
                }
                detail::park(lock, state->receivers_waiting, std::move(handler),
                             [weak = std::weak_ptr(state)](std::uint64_t id) {
                                 if (auto locked = weak.lock()) {
                                     locked->cancel(id);
                                 }
                             });
            },
            token);
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// A new unbounded queue with one sender and one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace runtime
