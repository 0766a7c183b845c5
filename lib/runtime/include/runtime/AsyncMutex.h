#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

#include "runtime/Runtime.h"
#include "runtime/detail/WaitList.h"

namespace runtime {

// An asynchronous mutex that hands the lock over in strict arrival order: unlock() passes it
// directly to the longest waiting coroutine, so no late comer can overtake a parked one.
// A waiting lock() can be cancelled (an abort of its task, or the loser of a race with a
// timer); it then ends with operation_aborted and leaves the queue as if it had never come.
//
// Thread safety: every member may be called from any thread. The mutex must outlive every
// guard and every pending lock().
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        bool owns_lock() const { return mutex_ != nullptr; }
        void release() {
            if (mutex_ != nullptr) {
                std::exchange(mutex_, nullptr)->unlock();
            }
        }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    bool try_lock();
    // Hands the lock to the first waiter, if any; otherwise frees it.
    void unlock();

    // Completes with an error_code: success once the lock is held, operation_aborted when the
    // wait was cancelled. Completes through the caller's executor, never inline.
    template <class Token>
    auto async_lock(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (!locked_) {
                    locked_ = true;
                    lock.unlock();
                    detail::Waiter(0, std::move(handler)).complete({});
                    return;
                }
                detail::park(lock, waiters_, std::move(handler), [this](std::uint64_t id) { cancel(id); });
            },
            token);
    }

    // The lock as a guard; without waiting when it is free. Throws system_error
    // (operation_aborted) when the wait is cancelled.
    Task<Guard> lock() {
        if (!try_lock()) {
            co_await async_lock(boost::asio::use_awaitable);
        }
        co_return Guard(*this);
    }

    // How many lock() calls are parked; for diagnostics and tests.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

    std::optional<Guard> try_guard() {
        if (try_lock()) {
            return Guard(*this);
        }
        return std::nullopt;
    }

private:
    void cancel(std::uint64_t id);

    std::mutex mutex_;
    bool locked_ = false;
    detail::WaitList waiters_;
};

// A value that only the holder of the async mutex may touch.
template <class T>
class Mutex {
public:
    class Guard {
    public:
        Guard(AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    template <class... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), value_); }
    std::optional<Guard> try_lock() {
        if (auto guard = mutex_.try_guard()) {
            return Guard(std::move(*guard), value_);
        }
        return std::nullopt;
    }
    AsyncMutex& raw() { return mutex_; }
    // Access without the lock, for the owner that knows nobody else can hold it.
    T& unsafe_value() { return value_; }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace runtime
