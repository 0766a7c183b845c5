#include "runtime/AsyncRwLock.h"

namespace runtime {

bool AsyncRwLock::try_lock_shared() {
    std::lock_guard lock(mutex_);
    if (!grantable(Kind::Read)) {
        return false;
    }
    grant(Kind::Read);
    return true;
}

bool AsyncRwLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (!grantable(Kind::Write)) {
        return false;
    }
    grant(Kind::Write);
    return true;
}

std::deque<detail::Waiter> AsyncRwLock::admit() {
    std::deque<detail::Waiter> admitted;
    while (!waiters_.empty() && !writer_) {
        const Kind kind = kinds_.front();
        if (kind == Kind::Write && readers_ > 0) {
            break;
        }
        grant(kind);
        kinds_.pop_front();
        admitted.push_back(waiters_.pop());
        if (kind == Kind::Write) {
            break;
        }
    }
    return admitted;
}

void AsyncRwLock::unlock_shared() {
    std::unique_lock lock(mutex_);
    --readers_;
    auto admitted = admit();
    lock.unlock();
    for (auto& waiter : admitted) {
        std::move(waiter).complete({});
    }
}

void AsyncRwLock::unlock() {
    std::unique_lock lock(mutex_);
    writer_ = false;
    auto admitted = admit();
    lock.unlock();
    for (auto& waiter : admitted) {
        std::move(waiter).complete({});
    }
}

void AsyncRwLock::cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    // Find the position to keep kinds_ in step with waiters_.
    std::optional<detail::Waiter> waiter;
    auto all = waiters_.take_all();
    std::deque<Kind> kinds;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].id() == id) {
            waiter.emplace(std::move(all[i]));
        } else {
            waiters_.push(std::move(all[i]));
            kinds.push_back(kinds_[i]);
        }
    }
    kinds_ = std::move(kinds);
    // A cancelled writer at the front may have held back readers behind it.
    auto admitted = admit();
    lock.unlock();
    if (waiter) {
        std::move(*waiter).complete(boost::asio::error::operation_aborted);
    }
    for (auto& next : admitted) {
        std::move(next).complete({});
    }
}

}  // namespace runtime
