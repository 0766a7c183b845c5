#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "runtime/Runtime.h"
#include "runtime/detail/WaitList.h"

namespace runtime {

// An asynchronous read-write lock with arrival order between readers and writers: a waiting
// writer keeps readers that come after it waiting, so a steady stream of readers cannot starve
// it, and the readers queued behind a writer are let in together once it is done.
// Cancellation of a waiting lock works as for AsyncMutex.
//
// Thread safety: every member may be called from any thread.
class AsyncRwLock {
    enum class Kind { Read, Write };

public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        explicit ReadGuard(AsyncRwLock& lock) : lock_(&lock) {}
        ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~ReadGuard() { release(); }
        void release() {
            if (lock_ != nullptr) {
                std::exchange(lock_, nullptr)->unlock_shared();
            }
        }

    private:
        AsyncRwLock* lock_ = nullptr;
    };

    class WriteGuard {
    public:
        WriteGuard() = default;
        explicit WriteGuard(AsyncRwLock& lock) : lock_(&lock) {}
        WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~WriteGuard() { release(); }
        void release() {
            if (lock_ != nullptr) {
                std::exchange(lock_, nullptr)->unlock();
            }
        }

    private:
        AsyncRwLock* lock_ = nullptr;
    };

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    bool try_lock_shared();
    bool try_lock();
    void unlock_shared();
    void unlock();

private:
    template <class Token>
    auto async_acquire(Kind kind, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, kind](auto handler) {
                std::unique_lock lock(mutex_);
                if (grantable(kind)) {
                    grant(kind);
                    lock.unlock();
                    detail::Waiter(0, std::move(handler)).complete({});
                    return;
                }
                kinds_.push_back(kind);
                detail::park(lock, waiters_, std::move(handler), [this](std::uint64_t id) { cancel(id); });
            },
            token);
    }

public:
    template <class Token>
    auto async_lock_shared(Token&& token) {
        return async_acquire(Kind::Read, std::forward<Token>(token));
    }
    template <class Token>
    auto async_lock(Token&& token) {
        return async_acquire(Kind::Write, std::forward<Token>(token));
    }

    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

    Task<ReadGuard> read() {
        if (!try_lock_shared()) {
            co_await async_lock_shared(boost::asio::use_awaitable);
        }
        co_return ReadGuard(*this);
    }
    Task<WriteGuard> write() {
        if (!try_lock()) {
            co_await async_lock(boost::asio::use_awaitable);
        }
        co_return WriteGuard(*this);
    }

private:
    // Under mutex_: whether a newcomer of `kind` may enter now, without overtaking a waiter.
    bool grantable(Kind kind) const {
        if (!waiters_.empty() || writer_) {
            return false;
        }
        return kind == Kind::Read || readers_ == 0;
    }
    void grant(Kind kind) {
        if (kind == Kind::Read) {
            ++readers_;
        } else {
            writer_ = true;
        }
    }
    // Under mutex_: takes the waiters that may enter now off the queue.
    std::deque<detail::Waiter> admit();
    void cancel(std::uint64_t id);

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    detail::WaitList waiters_;
    // The kind of each waiter, in the order of waiters_.
    std::deque<Kind> kinds_;
};

// A value behind an AsyncRwLock: many readers at once, or one writer.
template <class T>
class RwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(AsyncRwLock::ReadGuard guard, const T& value) : guard_(std::move(guard)), value_(&value) {}
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        AsyncRwLock::ReadGuard guard_;
        const T* value_;
    };
    class WriteGuard {
    public:
        WriteGuard(AsyncRwLock::WriteGuard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        AsyncRwLock::WriteGuard guard_;
        T* value_;
    };

    template <class... Args>
    explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Task<ReadGuard> read() { co_return ReadGuard(co_await lock_.read(), value_); }
    std::size_t waiting() { return lock_.waiting(); }
    Task<WriteGuard> write() { co_return WriteGuard(co_await lock_.write(), value_); }

private:
    AsyncRwLock lock_;
    T value_;
};

}  // namespace runtime
