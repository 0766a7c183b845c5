#include "platform_flutter/FlutterResult.h"

#include <atomic>

#include "platform_flutter/FlutterStandardMethodCodec.h"
#include "platform_foundation/Diagnostics.h"

namespace tervane::platform::flutter {

using foundation::reportProblem;

struct FlutterResult::State {
    std::string channel;
    std::string method;
    FlutterBinaryReply reply;
    std::atomic<bool> used{false};
};

FlutterResult::FlutterResult() : state_(std::make_shared<State>()) {}

FlutterResult::FlutterResult(std::string channel, std::string method, FlutterBinaryReply reply)
    : state_(std::make_shared<State>()) {
    state_->channel = std::move(channel);
    state_->method = std::move(method);
    state_->reply = std::move(reply);
}

bool FlutterResult::claim() const {
    if (state_->used.exchange(true)) {
        reportProblem("channel " + state_->channel + ": a second reply to \"" + state_->method + "\" was dropped");
        return false;
    }
    if (!state_->reply) {
        reportProblem("channel " + state_->channel + ": a reply to \"" + state_->method + "\" has nobody to go to");
        return false;
    }
    return true;
}

void FlutterResult::operator()(Value result) const {
    if (!claim()) {
        return;
    }
    const auto& codec = FlutterStandardMethodCodec::sharedInstance();
    std::string reason;
    if (auto envelope = codec.encodeSuccessEnvelope(result, &reason)) {
        state_->reply(std::move(envelope));
        return;
    }
    reportProblem("channel " + state_->channel + ": the reply to \"" + state_->method + "\" has no JSON form: " + reason);
    state_->reply(codec.encodeErrorEnvelope(
        FlutterError::errorWithCode(std::string(kEncodingErrorCode), "the reply has no JSON form: " + reason)));
}

void FlutterResult::operator()(const FlutterError& error) const {
    if (claim()) {
        state_->reply(FlutterStandardMethodCodec::sharedInstance().encodeErrorEnvelope(error));
    }
}

void FlutterResult::operator()(FlutterMethodNotImplementedType) const {
    if (claim()) {
        state_->reply(std::nullopt);
    }
}

void FlutterResult::reply(const FlutterReplyValue& value) const {
    std::visit([this](const auto& v) { (*this)(v); }, value);
}

bool FlutterResult::replied() const {
    return state_->used.load();
}

}  // namespace tervane::platform::flutter
