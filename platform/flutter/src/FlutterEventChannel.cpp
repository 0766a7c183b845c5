#include "platform_flutter/FlutterEventChannel.h"

#include <mutex>

#include "platform_flutter/FlutterStandardMethodCodec.h"
#include "platform_foundation/Diagnostics.h"

namespace tervane::platform::flutter {

using foundation::reportProblem;

// What the channel's message handler and its sinks share. The sinks hold it
// strongly; the messenger only weakly, so a stored sink keeps no messenger
// (and no handler) alive.
struct FlutterEventSink::Stream {
    std::string channel;
    std::weak_ptr<FlutterBinaryMessenger> messenger;
    std::mutex mutex;
    std::uint64_t active = 0;  // generation of the active stream; 0: none
    std::uint64_t ended = 0;   // generation that sent its end of stream
    std::uint64_t next = 1;
};

void FlutterEventSink::send(FlutterBinaryMessage message, bool ends) const {
    if (!stream_) {
        return;
    }
    // Held while sending, so that a cancel on another thread cannot slip in
    // between the check and the message.
    std::lock_guard lock(stream_->mutex);
    if (stream_->active != generation_ || stream_->ended == generation_) {
        return;
    }
    if (ends) {
        stream_->ended = generation_;
    }
    if (auto messenger = stream_->messenger.lock()) {
        messenger->sendOnChannel(stream_->channel, std::move(message));
    }
}

void FlutterEventSink::operator()(const Value& event) const {
    const auto& codec = FlutterStandardMethodCodec::sharedInstance();
    std::string reason;
    if (auto envelope = codec.encodeSuccessEnvelope(event, &reason)) {
        send(std::move(envelope), false);
        return;
    }
    if (isActive()) {
        reportProblem("channel " + stream_->channel + ": an event has no JSON form: " + reason);
    }
    send(codec.encodeErrorEnvelope(
             FlutterError::errorWithCode(std::string(kEncodingErrorCode), "the event has no JSON form: " + reason)),
         false);
}

void FlutterEventSink::operator()(const FlutterError& error) const {
    send(FlutterStandardMethodCodec::sharedInstance().encodeErrorEnvelope(error), false);
}

void FlutterEventSink::operator()(FlutterEndOfEventStreamType) const {
    send(std::nullopt, true);
}

bool FlutterEventSink::isActive() const {
    if (!stream_) {
        return false;
    }
    std::lock_guard lock(stream_->mutex);
    return stream_->active == generation_ && stream_->ended != generation_;
}

std::shared_ptr<FlutterEventChannel> FlutterEventChannel::eventChannelWithName(
    std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger) {
    return std::make_shared<FlutterEventChannel>(std::move(name), std::move(messenger));
}

FlutterEventChannel::FlutterEventChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger)
    : name_(std::move(name)), messenger_(std::move(messenger)) {}

void FlutterEventChannel::setStreamHandler(std::shared_ptr<FlutterStreamHandler> handler) {
    if (!handler) {
        messenger_->setMessageHandlerOnChannel(name_, nullptr);
        return;
    }
    auto stream = std::make_shared<FlutterEventSink::Stream>();
    stream->channel = name_;
    stream->messenger = messenger_;
    messenger_->setMessageHandlerOnChannel(name_, [stream, handler = std::move(handler)](FlutterBinaryMessage message,
                                                                                           FlutterBinaryReply reply) {
        const auto& codec = FlutterStandardMethodCodec::sharedInstance();
        std::string reason = "no message";
        auto call = message ? codec.decodeMethodCall(*message, &reason) : std::nullopt;
        if (!call) {
            reportProblem("channel " + stream->channel + ": a message that is no method call: " + reason);
            reply(codec.encodeErrorEnvelope(FlutterError::errorWithCode("invalid_call", "not a method call: " + reason)));
            return;
        }
        if (call->method == "listen") {
            bool hadStream = false;
            std::uint64_t generation;
            {
                std::lock_guard lock(stream->mutex);
                hadStream = stream->active != 0;
                generation = stream->next++;
                stream->active = generation;
            }
            if (hadStream) {
                if (auto error = handler->onCancelWithArguments(Value())) {
                    reportProblem("channel " + stream->channel + ": cancelling the earlier stream failed: " + error->code);
                }
            }
            auto error = handler->onListenWithArguments(call->arguments, FlutterEventSink(stream, generation));
            reply(error ? codec.encodeErrorEnvelope(*error) : codec.encodeSuccessEnvelope(Value()));
        } else if (call->method == "cancel") {
            bool hadStream;
            {
                std::lock_guard lock(stream->mutex);
                hadStream = stream->active != 0;
                stream->active = 0;
            }
            if (!hadStream) {
                reply(codec.encodeErrorEnvelope(FlutterError::errorWithCode("error", "No active stream to cancel")));
                return;
            }
            auto error = handler->onCancelWithArguments(call->arguments);
            reply(error ? codec.encodeErrorEnvelope(*error) : codec.encodeSuccessEnvelope(Value()));
        } else {
            reply(std::nullopt);
        }
    });
}

}  // namespace tervane::platform::flutter
