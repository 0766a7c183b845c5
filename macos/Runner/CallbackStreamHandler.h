#pragma once

// The stream handler of every event channel of the host: listen and cancel
// are handed to two callables. The embedding calls both on the main thread.

#include <functional>
#include <optional>

#include "platform_flutter/FlutterEventChannel.h"

namespace tervane::host {

class CallbackStreamHandler final : public platform::flutter::FlutterStreamHandler {
public:
    using FlutterError = platform::flutter::FlutterError;
    using FlutterEventSink = platform::flutter::FlutterEventSink;
    using Value = platform::foundation::Value;

    using ListenCallback = std::function<std::optional<FlutterError>(const Value& arguments, FlutterEventSink events)>;
    using CancelCallback = std::function<std::optional<FlutterError>(const Value& arguments)>;

    CallbackStreamHandler(ListenCallback onListenCallback, CancelCallback onCancelCallback)
        : onListenCallback_(std::move(onListenCallback)), onCancelCallback_(std::move(onCancelCallback)) {}

    std::optional<FlutterError> onListenWithArguments(const Value& arguments, FlutterEventSink events) override {
        return onListenCallback_(arguments, std::move(events));
    }
    std::optional<FlutterError> onCancelWithArguments(const Value& arguments) override {
        return onCancelCallback_(arguments);
    }

private:
    ListenCallback onListenCallback_;
    CancelCallback onCancelCallback_;
};

}  // namespace tervane::host
