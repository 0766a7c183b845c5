#pragma once

// The process-wide hub through which a measurement reports progress and errors.
//
// Producers fire a member like a function: `vyl::Log::onQosUpdate(update);`.
// Consumers replace a member's callable: `vyl::Log::onQosUpdate = handler;` or
// `exchange(...)`, which hands back the previous callable (the network collector
// keeps it and restores it later).
//
// No lock is held while a callable runs: firing takes a shared snapshot of the
// member's current callable and calls it outside the member's lock, so a slow
// handler delays only its own caller, and a handler may fire or replace any
// member, its own included, from any thread, without deadlock. Invocations of
// one member from several threads may therefore overlap; a handler that needs
// its records in order keeps that order itself (QosCallbackHelper does).
//
// Replacing and firing stay serialised in the sense that matters to consumers:
// once a replacement (assignment or `exchange`) has returned, no call of the
// replaced callable is running on any other thread, so the consumer may tear
// down what that callable refers to. A replacement made from inside a call of
// the callable it replaces does not wait for that call (it could never end);
// the callable then stays alive until the call has returned. A replacement
// waits only for calls that are already running, never for later ones: a handler
// must not wait for another thread that is replacing its own member.
//
// Liveness: firing takes the member's lock twice, briefly; a replacement blocks
// for as long as the replaced callable's running calls on other threads take.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "service/CallbackTypes.h"

namespace tervane::vyl {

namespace detail {

// The calls of hub callables that run on the calling thread: a replacement
// made from inside one of them must not wait for it.
class ActiveCalls {
public:
    static void enter(const void* slot);
    static void leave(const void* slot);
    static std::size_t countOnThisThread(const void* slot);
};

}  // namespace detail

template <class Signature>
class SerializedCallback;

template <class R, class... Args>
class SerializedCallback<R(Args...)> {
public:
    using Function = std::function<R(Args...)>;

    explicit SerializedCallback(Function initial) : current_(std::make_shared<Slot>(std::move(initial))) {}
    SerializedCallback(const SerializedCallback&) = delete;
    SerializedCallback& operator=(const SerializedCallback&) = delete;

    // Throws std::bad_function_call when the member was emptied by a consumer.
    R operator()(Args... args) const {
        Call call(*this);
        return call.slot->function(std::forward<Args>(args)...);
    }

    // Fires the member when it holds a callable; false when it is empty.
    bool invokeIfSet(Args... args) const {
        Call call(*this);
        if (!call.slot->function) return false;
        call.slot->function(std::forward<Args>(args)...);
        return true;
    }

    explicit operator bool() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(current_->function);
    }

    // Installs `replacement` and returns the callable it replaced, once no call
    // of that callable runs on another thread any more.
    Function exchange(Function replacement) {
        auto installed = std::make_shared<Slot>(std::move(replacement));
        std::shared_ptr<Slot> previous;
        Function replaced;
        {
            std::unique_lock lock(mutex_);
            previous = std::exchange(current_, std::move(installed));
            const std::size_t own = detail::ActiveCalls::countOnThisThread(previous.get());
            ++waiting_;
            finished_.wait(lock, [&] { return previous->inFlight <= own; });
            --waiting_;
            if (own == 0) {
                replaced = std::move(previous->function);
            } else {
                // Still running further up this thread's stack: it keeps its callable.
                replaced = previous->function;
            }
        }
        return replaced;
    }

    SerializedCallback& operator=(Function replacement) {
        Function previous = exchange(std::move(replacement));
        (void)previous;  // destroyed here, outside the lock
        return *this;
    }

    // A copy of the current callable.
    Function get() const {
        std::lock_guard lock(mutex_);
        return current_->function;
    }

private:
    struct Slot {
        explicit Slot(Function f) : function(std::move(f)) {}
        Function function;
        std::size_t inFlight = 0;  // guarded by the member's mutex_
    };

    // One invocation: holds its snapshot of the callable and counts as in flight.
    struct Call {
        explicit Call(const SerializedCallback& owner) : owner(owner) {
            {
                std::lock_guard lock(owner.mutex_);
                slot = owner.current_;
                ++slot->inFlight;
            }
            detail::ActiveCalls::enter(slot.get());
        }
        ~Call() {
            detail::ActiveCalls::leave(slot.get());
            bool notify = false;
            {
                std::lock_guard lock(owner.mutex_);
                --slot->inFlight;
                notify = owner.waiting_ > 0;
            }
            if (notify) owner.finished_.notify_all();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        const SerializedCallback& owner;
        std::shared_ptr<Slot> slot;
    };

    // Guards current_, every slot's inFlight and waiting_; never held during a call.
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_;
    std::size_t waiting_ = 0;
    std::shared_ptr<Slot> current_;
};

// Default callbacks: log lines and QoS progress to stdout, errors to stderr,
// results ignored.
class SysOutLogger {
public:
    static void log(const std::string& tag, std::string&& message);
    static void error(const std::string& tag, std::string&& message);
    static void onIntermediateResult(const IntermediateMeasurementCallback& result);
    static void onFullResult(std::shared_ptr<FullMeasurementCallback> result);
    static void onErrorCallback(std::shared_ptr<ErrorCallback> error);
    static void onQosUpdate(std::shared_ptr<QosProgressUpdate> update);
};

class Log {
public:
    static SerializedCallback<void(const std::string& tag, std::string&& message)> log;
    static SerializedCallback<void(const std::string& tag, std::string&& message)> error;
    static SerializedCallback<void(const IntermediateMeasurementCallback&)> onIntermediateResult;
    static SerializedCallback<void(std::shared_ptr<FullMeasurementCallback>)> onFullResult;
    static SerializedCallback<void(std::shared_ptr<ErrorCallback>)> onErrorCallback;
    static SerializedCallback<void(std::shared_ptr<QosProgressUpdate>)> onQosUpdate;
};

}  // namespace tervane::vyl
