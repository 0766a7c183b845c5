#pragma once

#include <string>

#include "platform_foundation/Value.h"

namespace tervane::platform::flutter {

// A call from the user interface: the method's name and its arguments (any
// platform value; null when the caller sent none).
struct FlutterMethodCall {
    std::string method;
    foundation::Value arguments;

    // methodCallWithMethodName:arguments:
    static FlutterMethodCall methodCallWithMethodName(std::string method, foundation::Value arguments = {}) {
        return FlutterMethodCall{std::move(method), std::move(arguments)};
    }

    friend bool operator==(const FlutterMethodCall&, const FlutterMethodCall&) = default;
};

}  // namespace tervane::platform::flutter
