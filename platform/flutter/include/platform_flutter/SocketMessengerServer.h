#pragma once

// The host's binary messenger towards the user interface outside the
// process: the channels served as JSON lines over a Unix stream socket (see
// README.md for the line format). One user interface is attached at a time;
// another connection gets one "busy" error line and is closed (the attached
// one's hang-up, when it has come, is read first: a user interface that
// reconnects at once after it closed is never busy). Connections
// from another user (SO_PEERCRED) are refused without a word.
//
// The socket I/O runs on a thread of its own; calls reach their handlers on
// the main queue (ChannelRouter). Output waits in a buffer of at most
// maxPendingOutputBytes; a user interface that does not read that much is
// disconnected. Lines longer than maxLineBytes are answered with
// "line_too_long" and skipped up to their newline.
//
// The socket file is made with mode 0600 (the directory should be private as
// well, see PrivateSocketDirectory). An existing file at the path is never
// replaced or removed: start() fails instead. stop() removes the socket file
// only if it is still the one this server made.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform_flutter/ChannelRouter.h"
#include "platform_foundation/MainQueue.h"

namespace tervane::platform::flutter {

struct SocketMessengerOptions {
    std::filesystem::path socketPath;
    std::size_t maxLineBytes = kDefaultMaxLineBytes;
    std::size_t maxPendingOutputBytes = 64 * 1024 * 1024;
};

class SocketMessengerServer final : public FlutterBinaryMessenger {
public:
    explicit SocketMessengerServer(SocketMessengerOptions options,
                                   foundation::MainQueue& queue = foundation::mainQueue());
    // Stops.
    ~SocketMessengerServer() override;
    SocketMessengerServer(const SocketMessengerServer&) = delete;
    SocketMessengerServer& operator=(const SocketMessengerServer&) = delete;

    // Binds, listens and starts the I/O thread. Throws std::system_error whose
    // text names the path (a path too long for a socket address, one that
    // exists, a directory that cannot be written).
    void start();
    // Idempotent. Ends the session (SessionEnd::Stopped), joins the I/O thread
    // (at most one poll round), closes and removes the socket file it made.
    void stop();

    const std::filesystem::path& socketPath() const;
    bool hasClient() const;

    // Runs on the main queue when a user interface has gone (a close line or
    // a lost connection) or the server stopped.
    void setCloseHandler(ChannelRouter::CloseHandler handler);

    std::vector<std::string> registeredChannels() const;
    bool hasHandler(const std::string& channel) const;

    void sendOnChannel(const std::string& channel, FlutterBinaryMessage message) override;
    void setMessageHandlerOnChannel(const std::string& channel, FlutterBinaryMessageHandler handler) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A directory that only this user may enter (mode 0700), made with mkdtemp
// under $XDG_RUNTIME_DIR when that is a directory, else under the temporary
// directory. Removed on destruction only when it is empty (never recursively).
class PrivateSocketDirectory {
public:
    explicit PrivateSocketDirectory(std::string_view prefix = "tervane-host-");
    ~PrivateSocketDirectory();
    PrivateSocketDirectory(const PrivateSocketDirectory&) = delete;
    PrivateSocketDirectory& operator=(const PrivateSocketDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path socketPath(std::string_view name = "channels.sock") const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace tervane::platform::flutter
