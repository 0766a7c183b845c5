#pragma once

// Test support: a Poco channel that keeps every message, and a guard that
// attaches it to a named logger and restores that logger afterwards.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tervane::testing {

class RecordingChannel : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }

    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& m : messages_) out.push_back(m.getText());
        return out;
    }

    std::vector<Poco::Message> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    bool contains(const std::string& text) const {
        auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    bool has(Poco::Message::Priority priority, const std::string& text) const {
        auto all = messages();
        return std::any_of(all.begin(), all.end(), [&](const Poco::Message& m) {
            return m.getPriority() == priority && m.getText() == text;
        });
    }

    bool hasStartingWith(Poco::Message::Priority priority, const std::string& prefix) const {
        auto all = messages();
        return std::any_of(all.begin(), all.end(), [&](const Poco::Message& m) {
            return m.getPriority() == priority && m.getText().rfind(prefix, 0) == 0;
        });
    }

    bool containsSubstring(const std::string& part) const {
        auto all = texts();
        return std::any_of(all.begin(), all.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<Poco::Message> messages_;
};

class ScopedLogCapture {
public:
    explicit ScopedLogCapture(const std::string& loggerName, int level = Poco::Message::PRIO_TRACE)
        : logger_(Poco::Logger::get(loggerName)),
          previousChannel_(logger_.getChannel()),
          previousLevel_(logger_.getLevel()),
          channel_(new RecordingChannel) {
        logger_.setChannel(channel_);
        logger_.setLevel(level);
    }
    ~ScopedLogCapture() {
        logger_.setChannel(previousChannel_);
        logger_.setLevel(previousLevel_);
    }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<std::string> texts() const { return channel_->texts(); }
    const RecordingChannel& operator*() const { return *channel_; }
    const RecordingChannel* operator->() const { return channel_.get(); }

private:
    Poco::Logger& logger_;
    Poco::Channel::Ptr previousChannel_;
    int previousLevel_;
    Poco::AutoPtr<RecordingChannel> channel_;
};

}  // namespace tervane::testing
