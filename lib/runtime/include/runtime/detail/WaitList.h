#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace runtime::detail {

// A parked asynchronous operation of the building blocks: the operation completes with an
// error_code only (success means "granted" or "try again", operation_aborted means cancelled),
// always through its own executor and never inside the call that releases it, so that a
// caller of unlock() or send() never runs someone else's coroutine on its stack.
//
// The executor is kept with outstanding work tracked: a runtime whose only pending work is a
// coroutine waiting for a lock or a queue item must not run out of work and return.
class Waiter {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    template <class ConcreteHandler>
    Waiter(std::uint64_t id, ConcreteHandler&& handler)
        : id_(id),
          executor_(boost::asio::prefer(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
                                        boost::asio::execution::outstanding_work.tracked)),
          handler_(std::forward<ConcreteHandler>(handler)),
          // The type-erased handler puts a cancellation state of its own between the caller's
          // slot and the operation: the operation's slot is the one it hands out.
          slot_(handler_.get_cancellation_slot()) {}

    std::uint64_t id() const { return id_; }
    boost::asio::cancellation_slot slot() const { return slot_; }

    // Posts the completion to the waiter's executor. The cancellation slot belongs to the
    // waiting coroutine and is only touched from its executor, so it is cleared there.
    void complete(boost::system::error_code ec) && {
        auto executor = executor_;
        boost::asio::post(executor, [slot = slot_, handler = std::move(handler_), ec, executor]() mutable {
            if (slot.is_connected()) {
                slot.clear();
            }
            std::move(handler)(ec);
        });
    }

private:
    std::uint64_t id_;
    boost::asio::any_io_executor executor_;
    Handler handler_;
    boost::asio::cancellation_slot slot_;
};

// FIFO of parked operations; the owner guards it with its own mutex.
class WaitList {
public:
    std::uint64_t next_id() { return ++last_id_; }
    void push(Waiter waiter) { waiters_.push_back(std::move(waiter)); }
    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }
    Waiter& front() { return waiters_.front(); }
    Waiter pop() {
        Waiter waiter = std::move(waiters_.front());
        waiters_.pop_front();
        return waiter;
    }
    // Removes the waiter with `id`, if it is still parked.
    std::optional<Waiter> take(std::uint64_t id) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id() == id) {
                Waiter waiter = std::move(*it);
                waiters_.erase(it);
                return waiter;
            }
        }
        return std::nullopt;
    }
    std::deque<Waiter> take_all() { return std::exchange(waiters_, {}); }

private:
    std::deque<Waiter> waiters_;
    std::uint64_t last_id_ = 0;
};

// Parks `handler` on `list` (under `mutex`, which the caller has locked through `lock`) and
// connects its cancellation slot so that a cancelled wait is taken off the list and completes
// with operation_aborted. `owner_cancel(id)` must take the waiter off the list under the
// owner's mutex and complete it.
template <class Lock, class ConcreteHandler, class Cancel>
void park(Lock& lock, WaitList& list, ConcreteHandler&& handler, Cancel owner_cancel) {
    const std::uint64_t id = list.next_id();
    Waiter waiter(id, std::forward<ConcreteHandler>(handler));
    // The slot is assigned before the waiter becomes visible to a releasing thread, so the
    // posted completion (which clears the slot) cannot overtake the assignment.
    if (auto slot = waiter.slot(); slot.is_connected()) {
        slot.assign([owner_cancel, id](boost::asio::cancellation_type) { owner_cancel(id); });
    }
    list.push(std::move(waiter));
    lock.unlock();
}

}  // namespace runtime::detail
