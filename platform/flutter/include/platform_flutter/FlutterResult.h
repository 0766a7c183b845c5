#pragma once

// The reply callable a method-call handler gets with each call. Copies share
// one state: the first call of any copy sends the reply; every later call is
// reported (Diagnostics) and dropped, never a crash. Any thread.

#include <memory>
#include <string>
#include <variant>

#include "platform_flutter/FlutterBinaryMessenger.h"
#include "platform_flutter/FlutterError.h"

namespace tervane::platform::flutter {

// What a handler may answer: a value, an error, or "not implemented".
using FlutterReplyValue = std::variant<Value, FlutterError, FlutterMethodNotImplementedType>;

class FlutterResult {
public:
    // A callable that answers nobody (every call is reported as dropped).
    FlutterResult();
    FlutterResult(std::string channel, std::string method, FlutterBinaryReply reply);

    void operator()(Value result) const;
    void operator()(const FlutterError& error) const;
    void operator()(FlutterMethodNotImplementedType) const;
    void reply(const FlutterReplyValue& value) const;

    // True once a reply was sent (or attempted) through any copy.
    bool replied() const;

private:
    struct State;
    bool claim() const;

    std::shared_ptr<State> state_;
};

}  // namespace tervane::platform::flutter
