#include "platform_flutter/FlutterStandardMethodCodec.h"

#include <ostream>

#include "platform_foundation/JSONSerialization.h"

namespace tervane::platform::flutter {

using foundation::Error;
using foundation::JSONSerialization;
using foundation::List;
using foundation::Map;

namespace {

std::optional<std::string> encode(const Value& value, std::string* error) {
    Error reason("", 0);
    auto text = JSONSerialization::dataWithJSONObject(value, {}, &reason);
    if (!text && error) {
        *error = reason.localizedDescription();
    }
    return text;
}

std::optional<Value> decode(std::string_view text, std::string* error) {
    Error reason("", 0);
    auto value = JSONSerialization::JSONObjectWithData(text, {}, &reason);
    if (!value && error) {
        *error = reason.localizedDescription();
    }
    return value;
}

bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const FlutterError& error) {
    return out << "FlutterError(" << error.code << ", " << error.message << ", " << error.details.debugText() << ")";
}

const FlutterStandardMethodCodec& FlutterStandardMethodCodec::sharedInstance() {
    static const FlutterStandardMethodCodec codec;
    return codec;
}

std::optional<std::string> FlutterStandardMethodCodec::encodeMethodCall(const FlutterMethodCall& call,
                                                                        std::string* error) const {
    return encode(Map{{"method", call.method}, {"args", call.arguments}}, error);
}

std::optional<FlutterMethodCall> FlutterStandardMethodCodec::decodeMethodCall(std::string_view message,
                                                                              std::string* error) const {
    auto value = decode(message, error);
    if (!value) {
        return std::nullopt;
    }
    const Map* map = value->map();
    const Value* method = map ? map->find("method") : nullptr;
    if (!method || !method->string()) {
        fail(error, "a method call needs a \"method\" string");
        return std::nullopt;
    }
    const Value* args = map->find("args");
    return FlutterMethodCall{*method->string(), args ? *args : Value()};
}

std::optional<std::string> FlutterStandardMethodCodec::encodeSuccessEnvelope(const Value& result,
                                                                             std::string* error) const {
    return encode(List{result}, error);
}

std::string FlutterStandardMethodCodec::encodeErrorEnvelope(const FlutterError& flutterError) const {
    std::string reason;
    if (auto text = encode(List{flutterError.code, flutterError.message, flutterError.details}, &reason)) {
        return *text;
    }
    const std::string message = "an error reply has no JSON form: " + reason;
    return *encode(List{std::string(kEncodingErrorCode), message, Value()}, nullptr);
}

std::optional<FlutterEnvelope> FlutterStandardMethodCodec::decodeEnvelope(std::string_view envelope,
                                                                          std::string* error) const {
    auto value = decode(envelope, error);
    if (!value) {
        return std::nullopt;
    }
    const List* list = value->list();
    if (list && list->size() == 1) {
        return FlutterEnvelope(std::in_place_type<Value>, list->front());
    }
    if (list && list->size() == 3 && (*list)[0].string() && ((*list)[1].string() || (*list)[1].isNull())) {
        const Value& message = (*list)[1];
        return FlutterEnvelope(std::in_place_type<FlutterError>,
                               FlutterError{*(*list)[0].string(),
                                            message.string() ? String::fromStdString(*message.string()) : String(),
                                            (*list)[2]});
    }
    fail(error, "not an envelope: a list of one result or of code, message and details");
    return std::nullopt;
}

}  // namespace tervane::platform::flutter
