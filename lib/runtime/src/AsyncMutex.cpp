#include "runtime/AsyncMutex.h"

namespace runtime {

bool AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) {
        return false;
    }
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Ownership passes straight to the first waiter: locked_ stays set.
    detail::Waiter next = waiters_.pop();
    lock.unlock();
    std::move(next).complete({});
}

void AsyncMutex::cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto waiter = waiters_.take(id);
    lock.unlock();
    if (waiter) {
        std::move(*waiter).complete(boost::asio::error::operation_aborted);
    }
}

}  // namespace runtime
