#pragma once

namespace tervane::measurement_library {

class RunnerConfiguration;

// Gives the class loggers their destination, format and level. Only the root
// logger changes: loggers made earlier keep their settings, loggers made later
// copy the root's.
class LoggerConfigurationHelper {
public:
    static constexpr const char* logPattern = "%Y-%m-%d %H:%M:%S.%i %s (%I) [%p]: %t";

    // `configuration` may be null: then one console channel without pattern is
    // installed and the root level is left as it is.
    static void initializeLogger(const RunnerConfiguration* configuration);
};

}  // namespace tervane::measurement_library
