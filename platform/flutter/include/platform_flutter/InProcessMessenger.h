#pragma once

// A binary messenger with the user interface in the same process, for tests:
// the test plays the user interface (calls, listens, cancels) and reads what
// the host answered as the same lines the socket would carry. Calls reach
// their handlers on the given main queue, as over the socket; the wait
// functions run that queue from the calling thread until what they wait for
// has arrived or their bound has passed.
//
// Thread-safe; the wait functions must be called from the thread that may run
// the queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform_flutter/ChannelRouter.h"

namespace tervane::platform::flutter {

class InProcessMessenger final : public FlutterBinaryMessenger {
public:
    // Attached at once: the first session is open.
    explicit InProcessMessenger(foundation::MainQueue& queue = foundation::mainQueue());
    ~InProcessMessenger() override;

    // The user interface's side. Each returns the id its answer will carry.
    std::int64_t call(const std::string& channel, const std::string& method, Value arguments = {});
    std::int64_t listen(const std::string& channel, Value arguments = {});
    std::int64_t cancel(const std::string& channel, Value arguments = {});
    // A raw line, as the socket would pass it on (for the line rules).
    void sendLine(std::string_view text);
    // Ends the session as a close line would; attach() opens a new one.
    void close();
    void attach();

    // Everything sent to the user interface so far, in order.
    std::vector<OutLine> lines() const;
    std::vector<OutLine> linesOn(const std::string& channel) const;
    // The values of the channel's event lines.
    std::vector<Value> events(const std::string& channel) const;
    std::optional<OutLine> answerTo(std::int64_t id) const;
    void clearLines();

    std::optional<OutLine> waitForAnswer(std::int64_t id, std::chrono::milliseconds bound = std::chrono::seconds(5));
    bool waitForEvents(const std::string& channel, std::size_t count,
                       std::chrono::milliseconds bound = std::chrono::seconds(5));
    bool waitFor(const std::function<bool(const std::vector<OutLine>&)>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(5));

    std::vector<std::string> registeredChannels() const;
    bool hasHandler(const std::string& channel) const;
    ChannelRouter& router() { return *router_; }

    void sendOnChannel(const std::string& channel, FlutterBinaryMessage message) override;
    void setMessageHandlerOnChannel(const std::string& channel, FlutterBinaryMessageHandler handler) override;

private:
    std::int64_t nextId();

    foundation::MainQueue& queue_;
    mutable std::mutex mutex_;
    std::vector<OutLine> lines_;
    std::int64_t lastId_ = 0;
    ChannelRouter::SessionId session_ = 0;
    std::unique_ptr<ChannelRouter> router_;
};

}  // namespace tervane::platform::flutter
