#include "helper/LoggerConfigurationHelper.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SimpleFileChannel.h>
#include <Poco/SplitterChannel.h>

#include <iostream>
#include <utility>

#include "RunnerConfiguration.h"

namespace tervane::measurement_library {

namespace {

void setFileProperty(Poco::Channel& channel, const std::string& property, const std::string& value) {
    if (value.empty()) {
        return;
    }
    try {
        channel.setProperty(property, value);
    } catch (const std::exception& e) {
        std::cerr << "could not set " << property << " " << value << std::endl;
        std::cerr << e.what() << std::endl;
    }
}

// Passes on the messages of a channel's own level, and without the lines the
// program has told in its own words when asked to.
class FilteringChannel : public Poco::Channel {
public:
    FilteringChannel(Poco::AutoPtr<Poco::Channel> next, int level, bool withoutToldLines)
        : next_(std::move(next)), level_(level), withoutToldLines_(withoutToldLines) {}

    void log(const Poco::Message& message) override {
        if (level_ > 0 && message.getPriority() > level_) {
            return;
        }
        if (withoutToldLines_ && message.has(toldToUserParameter)) {
            return;
        }
        next_->log(message);
    }
    void open() override { next_->open(); }
    void close() override { next_->close(); }

private:
    Poco::AutoPtr<Poco::Channel> next_;
    int level_;
    bool withoutToldLines_;
};

Poco::AutoPtr<Poco::Channel> makeChannel(const LogChannelConfiguration& entry) {
    Poco::AutoPtr<Poco::Channel> channel;
    if (entry.name == "ConsoleChannel") {
        channel = new Poco::ConsoleChannel;
    } else if (entry.name == "ColorConsoleChannel") {
        channel = new Poco::ColorConsoleChannel;
    } else if (entry.name == "FileChannel") {
        channel = new Poco::FileChannel;
    } else if (entry.name == "SimpleFileChannel") {
        channel = new Poco::SimpleFileChannel;
    } else {
        return channel;
    }
    if (entry.name == "FileChannel" || entry.name == "SimpleFileChannel") {
        setFileProperty(*channel, "path", entry.path);
        setFileProperty(*channel, "rotation", entry.rotation);
    }
    if (entry.level > 0 || entry.withoutToldLines) {
        channel = new FilteringChannel(channel, entry.level, entry.withoutToldLines);
    }
    return channel;
}

}  // namespace

void LoggerConfigurationHelper::initializeLogger(const RunnerConfiguration* configuration) {
    Poco::AutoPtr<Poco::SplitterChannel> splitter(new Poco::SplitterChannel);
    if (configuration != nullptr && !configuration->logChannels.empty()) {
        for (const auto& entry : configuration->logChannels) {
            if (auto channel = makeChannel(entry)) {
                splitter->addChannel(channel);
            }
        }
    } else {
        splitter->addChannel(new Poco::ConsoleChannel);
    }

    Poco::Logger& root = Poco::Logger::root();
    if (configuration != nullptr && configuration->useLogPattern) {
        Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter);
        formatter->setProperty("pattern", logPattern);
        Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter, splitter));
        root.setChannel(formatting);
    } else {
        root.setChannel(splitter);
    }
    if (configuration != nullptr) {
        root.setLevel(configuration->logLevel);
    }
}

}  // namespace tervane::measurement_library
