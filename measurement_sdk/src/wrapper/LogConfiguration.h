#pragma once

// The logging of the measurement library as the host sets it up at launch,
// once, before it opens any channel.

#include "platform_foundation/String.h"

namespace tervane::wrapper {

class LogConfiguration {
public:
    // +initializeLoggerWithLogLevel: — "TRACE" (any letter case) 8, "DEBUG" 7,
    // anything else and nil 6: the root logger's level, one console channel.
    static void initializeLoggerWithLogLevel(const platform::foundation::String& level);

    // The level number a name selects.
    static int levelNumber(const platform::foundation::String& level);
};

}  // namespace tervane::wrapper
