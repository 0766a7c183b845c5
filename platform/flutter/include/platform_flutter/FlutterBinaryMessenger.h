#pragma once

// The binary messenger of an engine: named channels that carry encoded
// messages between the platform and the user interface.
//
// Messages from the user interface reach a channel's handler on the main
// queue, each with a reply callable to be called once (from any thread). A
// nil message (std::nullopt) is the embedding's "no data": as a reply it
// means "not implemented", as a message sent to the user interface on an
// event channel it ends the stream.

#include <functional>
#include <optional>
#include <string>

namespace tervane::platform::flutter {

using FlutterBinaryMessage = std::optional<std::string>;
using FlutterBinaryReply = std::function<void(FlutterBinaryMessage reply)>;
using FlutterBinaryMessageHandler = std::function<void(FlutterBinaryMessage message, FlutterBinaryReply reply)>;

class FlutterBinaryMessenger {
public:
    virtual ~FlutterBinaryMessenger() = default;

    // sendOnChannel:message: -- event-stream traffic towards the user
    // interface (an encoded envelope, or nil for the end of the stream).
    // Dropped when no user interface is attached. Any thread.
    virtual void sendOnChannel(const std::string& channel, FlutterBinaryMessage message) = 0;

    // setMessageHandlerOnChannel:binaryMessageHandler: -- replaces the
    // channel's handler; nullptr removes it (calls are then answered as not
    // implemented). Any thread.
    virtual void setMessageHandlerOnChannel(const std::string& channel, FlutterBinaryMessageHandler handler) = 0;
};

}  // namespace tervane::platform::flutter
