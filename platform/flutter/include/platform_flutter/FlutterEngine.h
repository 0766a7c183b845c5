#pragma once

// FlutterEngine: owns the binary messenger on which the host makes its
// channels. An engine made without one (as FlutterViewController's default
// initialiser does) takes the process's default messenger: the one the host
// installed with setDefaultBinaryMessenger (the socket server), else a fresh
// in-process messenger on the main queue with no user interface attached.

#include <memory>

#include "platform_flutter/FlutterBinaryMessenger.h"

namespace tervane::platform::flutter {

class FlutterEngine {
public:
    FlutterEngine();
    explicit FlutterEngine(std::shared_ptr<FlutterBinaryMessenger> messenger);

    const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger() const { return messenger_; }

    // Thread-safe; nullptr goes back to in-process messengers.
    static void setDefaultBinaryMessenger(std::shared_ptr<FlutterBinaryMessenger> messenger);
    static std::shared_ptr<FlutterBinaryMessenger> defaultBinaryMessenger();

private:
    std::shared_ptr<FlutterBinaryMessenger> messenger_;
};

}  // namespace tervane::platform::flutter
