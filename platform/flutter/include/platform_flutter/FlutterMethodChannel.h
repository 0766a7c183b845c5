#pragma once

// FlutterMethodChannel: a named channel on a messenger whose handler gets each
// call on the main queue with its reply callable. The channel object need
// not be kept: the handler lives in the messenger until it is replaced.

#include <functional>
#include <memory>
#include <string>

#include "platform_flutter/FlutterBinaryMessenger.h"
#include "platform_flutter/FlutterMethodCall.h"
#include "platform_flutter/FlutterResult.h"

namespace tervane::platform::flutter {

using FlutterMethodCallHandler = std::function<void(const FlutterMethodCall& call, FlutterResult result)>;

class FlutterMethodChannel {
public:
    // methodChannelWithName:binaryMessenger: with the standard codec.
    static std::shared_ptr<FlutterMethodChannel> methodChannelWithName(std::string name,
                                                                       std::shared_ptr<FlutterBinaryMessenger> messenger);

    FlutterMethodChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger);

    const std::string& name() const { return name_; }

    // nullptr removes the handler.
    void setMethodCallHandler(FlutterMethodCallHandler handler);

private:
    std::string name_;
    std::shared_ptr<FlutterBinaryMessenger> messenger_;
};

}  // namespace tervane::platform::flutter
