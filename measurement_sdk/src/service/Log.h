#pragma once

// The process-wide hub through which a measurement reports progress and errors.
//
// Producers fire a member like a function: `vyl::Log::onQosUpdate(update);`.
// Consumers replace a member's callable: `vyl::Log::onQosUpdate = handler;` or
// `exchange(...)`, which hands back the previous callable (the network collector
// keeps it and restores it later).
//
// Firing and replacing the same member are serialised by a per-member recursive
// mutex: a replacement waits until a running invocation has returned, and the
// callable that is replaced is destroyed only after the lock is released. A
// callback may fire or replace other members, and may fire its own member again.
// Concurrent invocations of one member run one after the other; handlers are
// expected to hand their record on quickly.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "service/CallbackTypes.h"

namespace tervane::vyl {

template <class Signature>
class SerializedCallback;

template <class R, class... Args>
class SerializedCallback<R(Args...)> {
public:
    using Function = std::function<R(Args...)>;

    explicit SerializedCallback(Function initial) : function_(std::move(initial)) {}
    SerializedCallback(const SerializedCallback&) = delete;
    SerializedCallback& operator=(const SerializedCallback&) = delete;

    // Throws std::bad_function_call when the member was emptied by a consumer.
    R operator()(Args... args) const {
        std::lock_guard lock(mutex_);
        return function_(std::forward<Args>(args)...);
    }

    // Fires the member when it holds a callable; false when it is empty.
    bool invokeIfSet(Args... args) const {
        std::lock_guard lock(mutex_);
        if (!function_) return false;
        function_(std::forward<Args>(args)...);
        return true;
    }

    explicit operator bool() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(function_);
    }

    // Installs `replacement` and returns the callable it replaced.
    Function exchange(Function replacement) {
        std::lock_guard lock(mutex_);
        function_.swap(replacement);
        return replacement;
    }

    SerializedCallback& operator=(Function replacement) {
        Function previous = exchange(std::move(replacement));
        (void)previous;  // destroyed here, outside the lock
        return *this;
    }

    // A copy of the current callable.
    Function get() const {
        std::lock_guard lock(mutex_);
        return function_;
    }

private:
    mutable std::recursive_mutex mutex_;
    Function function_;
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
