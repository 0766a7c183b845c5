#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Runtime.h"
#include "runtime/detail/WaitList.h"
#include "shared/Expected.h"

namespace runtime {

// Why a broadcast receive gave no item.
struct RecvError {
    enum class Kind { Closed, Lagged };
    Kind kind = Kind::Closed;
    // Lagged: how many items this receiver missed; it goes on with the oldest one still kept.
    std::uint64_t missed = 0;

    std::string to_string() const {
        return kind == Kind::Closed ? "channel closed" : "channel lagged by " + std::to_string(missed);
    }
    friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}

    std::mutex mutex;
    std::vector<std::optional<T>> slots;  // ring of the last `slots.size()` items
    std::uint64_t next_sequence = 0;      // sequence number of the next item sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList waiting;

    std::uint64_t oldest_kept() const {
        return next_sequence > slots.size() ? next_sequence - slots.size() : 0;
    }
    void cancel(std::uint64_t id) {
        std::unique_lock lock(mutex);
        auto waiter = waiting.take(id);
        lock.unlock();
        if (waiter) {
            std::move(*waiter).complete(boost::asio::error::operation_aborted);
        }
    }
    void wake_all(std::unique_lock<std::mutex>& lock) {
        auto all = waiting.take_all();
        lock.unlock();
        for (auto& waiter : all) {
            std::move(waiter).complete({});
        }
    }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// A broadcast channel with a bounded capacity: every receiver sees every item sent after it
// subscribed, in order. The channel keeps the last `capacity` items; a receiver that falls
// further behind is told how many it missed and goes on with the oldest item still kept, so
// a slow receiver never holds the sender up.
//
// Thread safety: every member may be called from any thread; one object is used by one task at
// a time.
template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.state_) {}
    BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() { reset(); }

    // The number of receivers the item was offered to; an error when there is none (the item
    // is then dropped).
    shared::Expected<std::size_t> send(T item) const {
        std::unique_lock lock(state_->mutex);
        if (state_->receivers == 0) {
            return shared::fail("no receivers of the broadcast");
        }
        auto& slot = state_->slots[state_->next_sequence % state_->slots.size()];
        slot = std::move(item);
        ++state_->next_sequence;
        const std::size_t receivers = state_->receivers;
        state_->wake_all(lock);
        return receivers;
    }

    // A new receiver that sees the items sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    void reset() {
        if (!state_) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->wake_all(lock);
        } else {
            lock.unlock();
        }
        state_.reset();
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
public:
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->next_sequence;
    }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { reset(); }

    // The next item (a copy), a lag notice, or Closed once every sender is gone and this
    // receiver has seen everything. Throws system_error (operation_aborted) when cancelled.
    Task<shared::Expected<T, RecvError>> recv() {
        for (;;) {
            auto outcome = try_recv();
            if (outcome || outcome.error().kind == RecvError::Kind::Lagged) {
                co_return outcome;
            }
            if (closed_) {
                co_return outcome;
            }
            co_await wait(boost::asio::use_awaitable);
        }
    }

    // Like recv() without waiting; an empty, open channel gives Closed with closed_ unset.
    shared::Expected<T, RecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        const std::uint64_t oldest = state_->oldest_kept();
        if (next_ < oldest) {
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return shared::unexpected(RecvError{RecvError::Kind::Lagged, missed});
        }
        if (next_ < state_->next_sequence) {
            const auto& slot = state_->slots[next_ % state_->slots.size()];
            ++next_;
            return *slot;
        }
        closed_ = state_->senders == 0;
        return shared::unexpected(RecvError{RecvError::Kind::Closed, 0});
    }

    void reset() {
        // The state may go with this last reference: its mutex must be released first.
        auto state = std::move(state_);
        if (!state) {
            return;
        }
        std::lock_guard lock(state->mutex);
        --state->receivers;
    }

private:
    template <class Token>
    auto wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                auto state = state_;
                std::unique_lock lock(state->mutex);
                if (next_ < state->next_sequence || state->senders == 0) {
                    lock.unlock();
                    detail::Waiter(0, std::move(handler)).complete({});
                    return;
                }
                detail::park(lock, state->waiting, std::move(handler), [weak = std::weak_ptr(state)](std::uint64_t id) {
                    if (auto locked = weak.lock()) {
                        locked->cancel(id);
                    }
                });
            },
            token);
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
    bool closed_ = false;
};

// A broadcast channel keeping the last `capacity` items (at least one).
template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
    return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace runtime
