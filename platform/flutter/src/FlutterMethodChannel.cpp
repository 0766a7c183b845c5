#include "platform_flutter/FlutterMethodChannel.h"

#include "platform_flutter/FlutterStandardMethodCodec.h"
#include "platform_foundation/Diagnostics.h"

namespace tervane::platform::flutter {

std::shared_ptr<FlutterMethodChannel> FlutterMethodChannel::methodChannelWithName(
    std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger) {
    return std::make_shared<FlutterMethodChannel>(std::move(name), std::move(messenger));
}

FlutterMethodChannel::FlutterMethodChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger)
    : name_(std::move(name)), messenger_(std::move(messenger)) {}

void FlutterMethodChannel::setMethodCallHandler(FlutterMethodCallHandler handler) {
    if (!handler) {
        messenger_->setMessageHandlerOnChannel(name_, nullptr);
        return;
    }
    // The closure holds no reference to the messenger it is stored in.
    messenger_->setMessageHandlerOnChannel(
        name_, [name = name_, handler = std::move(handler)](FlutterBinaryMessage message, FlutterBinaryReply reply) {
            const auto& codec = FlutterStandardMethodCodec::sharedInstance();
            std::string reason = "no message";
            auto call = message ? codec.decodeMethodCall(*message, &reason) : std::nullopt;
            if (!call) {
                foundation::reportProblem("channel " + name + ": a message that is no method call: " + reason);
                reply(codec.encodeErrorEnvelope(FlutterError::errorWithCode("invalid_call", "not a method call: " + reason)));
                return;
            }
            handler(*call, FlutterResult(name, call->method, std::move(reply)));
        });
}

}  // namespace tervane::platform::flutter
