#include "platform_flutter/InProcessMessenger.h"

namespace tervane::platform::flutter {

InProcessMessenger::InProcessMessenger(foundation::MainQueue& queue)
    : queue_(queue),
      router_(std::make_unique<ChannelRouter>(queue, [this](ChannelRouter::SessionId, const OutLine& line) {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
      })) {
    session_ = router_->openSession();
}

InProcessMessenger::~InProcessMessenger() {
    router_.reset();
}

std::int64_t InProcessMessenger::nextId() {
    std::lock_guard lock(mutex_);
    return ++lastId_;
}

std::int64_t InProcessMessenger::call(const std::string& channel, const std::string& method, Value arguments) {
    const auto id = nextId();
    router_->receive(session_, InLine{InLine::Type::Call, channel, method, std::move(arguments), Value(id)});
    return id;
}

std::int64_t InProcessMessenger::listen(const std::string& channel, Value arguments) {
    const auto id = nextId();
    router_->receive(session_, InLine{InLine::Type::Listen, channel, "listen", std::move(arguments), Value(id)});
    return id;
}

std::int64_t InProcessMessenger::cancel(const std::string& channel, Value arguments) {
    const auto id = nextId();
    router_->receive(session_, InLine{InLine::Type::Cancel, channel, "cancel", std::move(arguments), Value(id)});
    return id;
}

void InProcessMessenger::sendLine(std::string_view text) {
    router_->receiveLine(session_, text);
}

void InProcessMessenger::close() {
    router_->closeSession(session_, SessionEnd::CloseLine);
}

void InProcessMessenger::attach() {
    session_ = router_->openSession();
}

std::vector<OutLine> InProcessMessenger::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<OutLine> InProcessMessenger::linesOn(const std::string& channel) const {
    std::vector<OutLine> out;
    for (auto& line : lines()) {
        if (line.channel == channel) out.push_back(line);
    }
    return out;
}

std::vector<Value> InProcessMessenger::events(const std::string& channel) const {
    std::vector<Value> out;
    for (auto& line : linesOn(channel)) {
        if (line.type == OutLine::Type::Event) out.push_back(line.value);
    }
    return out;
}

std::optional<OutLine> InProcessMessenger::answerTo(std::int64_t id) const {
    for (auto& line : lines()) {
        const bool answer = line.type == OutLine::Type::Reply || line.type == OutLine::Type::Error ||
                            line.type == OutLine::Type::NotImplemented;
        if (answer && line.id.integer() == id) return line;
    }
    return std::nullopt;
}

void InProcessMessenger::clearLines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::optional<OutLine> InProcessMessenger::waitForAnswer(std::int64_t id, std::chrono::milliseconds bound) {
    queue_.runUntil([&] { return answerTo(id).has_value(); }, bound);
    return answerTo(id);
}

bool InProcessMessenger::waitForEvents(const std::string& channel, std::size_t count, std::chrono::milliseconds bound) {
    return queue_.runUntil([&] { return events(channel).size() >= count; }, bound);
}

bool InProcessMessenger::waitFor(const std::function<bool(const std::vector<OutLine>&)>& done,
                                 std::chrono::milliseconds bound) {
    return queue_.runUntil([&] { return done(lines()); }, bound);
}

std::vector<std::string> InProcessMessenger::registeredChannels() const {
    return router_->registeredChannels();
}

bool InProcessMessenger::hasHandler(const std::string& channel) const {
    return router_->hasHandler(channel);
}

void InProcessMessenger::sendOnChannel(const std::string& channel, FlutterBinaryMessage message) {
    router_->sendOnChannel(channel, std::move(message));
}

void InProcessMessenger::setMessageHandlerOnChannel(const std::string& channel, FlutterBinaryMessageHandler handler) {
    router_->setMessageHandlerOnChannel(channel, std::move(handler));
}

}  // namespace tervane::platform::flutter
