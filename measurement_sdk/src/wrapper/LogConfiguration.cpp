#include "wrapper/LogConfiguration.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <string>

#include "helper/LoggerConfigurationHelper.h"

namespace tervane::wrapper {

int LogConfiguration::levelNumber(const platform::foundation::String& level) {
    if (level.isNil()) {
        return Poco::Message::PRIO_INFORMATION;
    }
    std::string name = level.str();
    // Not toupper: its answer depends on the process's locale.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (name == "TRACE") {
        return Poco::Message::PRIO_TRACE;
    }
    if (name == "DEBUG") {
        return Poco::Message::PRIO_DEBUG;
    }
    return Poco::Message::PRIO_INFORMATION;
}

void LogConfiguration::initializeLoggerWithLogLevel(const platform::foundation::String& level) {
    const int number = levelNumber(level);
    Poco::Logger& root = Poco::Logger::root();
    root.setLevel(number);
    measurement_library::LoggerConfigurationHelper::initializeLogger(nullptr);
    // Loggers made before this call (the core's function-local ones) keep
    // their own level and channel unless they are set too.
    Poco::Logger::setLevel("", number);
    Poco::Logger::setChannel("", root.getChannel());
    if (root.information()) {
        root.information(Poco::format("[measurement-lib] Logger initialized with level %d !", number));
    }
}

}  // namespace tervane::wrapper
