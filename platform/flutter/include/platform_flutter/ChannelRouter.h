#pragma once

// The engine's side of the channels, without I/O: a binary messenger whose
// messages come from, and whose answers go to, one attached user interface
// at a time (a session). A transport hands it lines (or parsed lines) and
// gets back the lines to send; the socket server and the in-process
// messenger of the tests both stand on it.
//
// Threads: lines are accepted from any thread; each is delivered to its
// channel's handler on the main queue, in order. Replies may come from any
// thread and go out at once through the output callable. The output runs
// under the router's own output lock (so lines leave one at a time, and never
// after the router is destroyed); it must not call back into the router. Answers that belong to a session that has ended are
// dropped, so a user interface never sees answers meant for an earlier one.
//
// Events go only to the open session and only on channels it listens to
// (from its listen until its cancel); anything else is dropped, never queued.
//
// When a session ends (a close line, a lost connection, a new session), the
// streams it listened to are cancelled on the main queue, as if it had sent
// "cancel" for each, and the close handler runs there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform_flutter/ChannelLines.h"
#include "platform_flutter/FlutterBinaryMessenger.h"
#include "platform_foundation/MainQueue.h"

namespace tervane::platform::flutter {

enum class SessionEnd { CloseLine, Disconnected, Replaced, Stopped };

std::string_view sessionEndName(SessionEnd end);

class ChannelRouter final : public FlutterBinaryMessenger {
public:
    using SessionId = std::uint64_t;
    using Output = std::function<void(SessionId session, const OutLine& line)>;
    using CloseHandler = std::function<void(SessionEnd end)>;

    ChannelRouter(foundation::MainQueue& queue, Output output, std::size_t maxLineBytes = kDefaultMaxLineBytes);
    ~ChannelRouter() override;
    ChannelRouter(const ChannelRouter&) = delete;
    ChannelRouter& operator=(const ChannelRouter&) = delete;

    // Attaches a user interface; a session still open ends as Replaced.
    SessionId openSession();
    // Ends the session if it is the open one.
    void closeSession(SessionId session, SessionEnd end);
    SessionId currentSession() const;

    // One line of text, without its newline. A refused line is answered at
    // once with an error line; a close line ends the session. Returns false
    // when the session is over (a close line, or not the open session).
    bool receiveLine(SessionId session, std::string_view text);
    bool receive(SessionId session, InLine line);

    // Runs on the main queue after a session has ended.
    void setCloseHandler(CloseHandler handler);

    // Channel names in the order their first handler was set.
    std::vector<std::string> registeredChannels() const;
    bool hasHandler(const std::string& channel) const;

    void sendOnChannel(const std::string& channel, FlutterBinaryMessage message) override;
    void setMessageHandlerOnChannel(const std::string& channel, FlutterBinaryMessageHandler handler) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace tervane::platform::flutter
