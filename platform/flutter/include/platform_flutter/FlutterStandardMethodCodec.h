#pragma once

// The standard method codec of every channel. Its encoding here is JSON text
// (the platform values' JSON rules of JSONSerialization, see the README):
//   method call       {"method":<name>,"args":<arguments>}
//   success envelope  [<result>]
//   error envelope    [<code>,<message or null>,<details>]
// A reply or event that has no JSON form (NaN, invalid UTF-8) is not encoded:
// the encode functions then say why, and the channels send an error envelope
// with the code "encoding_error" in its place.
//
// Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform_flutter/FlutterError.h"
#include "platform_flutter/FlutterMethodCall.h"

namespace tervane::platform::flutter {

// The code of an error envelope sent in place of a value that has no JSON form.
inline constexpr std::string_view kEncodingErrorCode = "encoding_error";

using FlutterEnvelope = std::variant<Value, FlutterError>;

class FlutterStandardMethodCodec {
public:
    static const FlutterStandardMethodCodec& sharedInstance();

    std::optional<std::string> encodeMethodCall(const FlutterMethodCall& call, std::string* error = nullptr) const;
    std::optional<FlutterMethodCall> decodeMethodCall(std::string_view message, std::string* error = nullptr) const;

    std::optional<std::string> encodeSuccessEnvelope(const Value& result, std::string* error = nullptr) const;
    // Never fails: an error whose parts have no JSON form becomes an
    // "encoding_error" envelope that says so.
    std::string encodeErrorEnvelope(const FlutterError& error) const;
    std::optional<FlutterEnvelope> decodeEnvelope(std::string_view envelope, std::string* error = nullptr) const;
};

}  // namespace tervane::platform::flutter
