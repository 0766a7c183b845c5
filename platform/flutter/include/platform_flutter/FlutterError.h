#pragma once

// FlutterError and the two sentinels of the embedding: the reply for a
// method a channel does not know, and the event that ends a stream.

#include <iosfwd>
#include <string>
#include <string_view>

#include "platform_foundation/String.h"
#include "platform_foundation/Value.h"

namespace tervane::platform::flutter {

using foundation::String;
using foundation::Value;

struct FlutterError {
    std::string code;
    String message;  // nil: no message
    Value details;   // null: no details

    // errorWithCode:message:details:
    static FlutterError errorWithCode(std::string code, String message, Value details = {}) {
        return FlutterError{std::move(code), std::move(message), std::move(details)};
    }
    static FlutterError errorWithCode(std::string code, std::string_view message, Value details = {}) {
        return FlutterError{std::move(code), String::withUTF8Bytes(message), std::move(details)};
    }

    friend bool operator==(const FlutterError&, const FlutterError&) = default;
};

std::ostream& operator<<(std::ostream& out, const FlutterError& error);

struct FlutterMethodNotImplementedType {
    friend bool operator==(FlutterMethodNotImplementedType, FlutterMethodNotImplementedType) = default;
};
// The reply for a method that the handler does not know.
inline constexpr FlutterMethodNotImplementedType FlutterMethodNotImplemented{};

struct FlutterEndOfEventStreamType {
    friend bool operator==(FlutterEndOfEventStreamType, FlutterEndOfEventStreamType) = default;
};
// Sent through an event sink, ends the stream on the user interface's side.
inline constexpr FlutterEndOfEventStreamType FlutterEndOfEventStream{};

}  // namespace tervane::platform::flutter
