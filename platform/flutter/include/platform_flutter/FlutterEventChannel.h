#pragma once

// FlutterEventChannel with its stream handler and event sink.
//
// A "listen" from the user interface cancels a stream that is still active
// (onCancelWithArguments with null), then calls onListenWithArguments with a
// new sink; a "cancel" ends the active stream and calls onCancelWithArguments
// (with no active stream it is answered with the error "error" / "No active
// stream to cancel", as the embedding does). A sink sends only while its
// stream is the active one: after a cancel, a new listen or an end of stream,
// what it is given is dropped, never queued.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform_flutter/FlutterBinaryMessenger.h"
#include "platform_flutter/FlutterError.h"

namespace tervane::platform::flutter {

class FlutterEventSink {
public:
    // A sink that drops everything (no listener).
    FlutterEventSink() = default;

    void operator()(const Value& event) const;
    void operator()(const FlutterError& error) const;
    void operator()(FlutterEndOfEventStreamType) const;

    // True while this sink's stream is the channel's active one.
    bool isActive() const;

    struct Stream;
    FlutterEventSink(std::shared_ptr<Stream> stream, std::uint64_t generation)
        : stream_(std::move(stream)), generation_(generation) {}

private:
    void send(FlutterBinaryMessage message, bool ends) const;

    std::shared_ptr<Stream> stream_;
    std::uint64_t generation_ = 0;
};

class FlutterStreamHandler {
public:
    virtual ~FlutterStreamHandler() = default;
    // On the main queue. An error is sent to the listener as the reply.
    virtual std::optional<FlutterError> onListenWithArguments(const Value& arguments, FlutterEventSink events) = 0;
    virtual std::optional<FlutterError> onCancelWithArguments(const Value& arguments) = 0;
};

class FlutterEventChannel {
public:
    // eventChannelWithName:binaryMessenger: with the standard codec.
    static std::shared_ptr<FlutterEventChannel> eventChannelWithName(std::string name,
                                                                     std::shared_ptr<FlutterBinaryMessenger> messenger);

    FlutterEventChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger);

    const std::string& name() const { return name_; }

    // The messenger keeps the handler (strongly) until it is replaced;
    // nullptr removes it.
    void setStreamHandler(std::shared_ptr<FlutterStreamHandler> handler);

private:
    std::string name_;
    std::shared_ptr<FlutterBinaryMessenger> messenger_;
};

}  // namespace tervane::platform::flutter
