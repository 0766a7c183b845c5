#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>

namespace Poco {
class Logger;
class Message;
}  // namespace Poco

namespace tervane::measurement_library {

class RunnerConfiguration;

// The one seam through which the library reports errors to an error-reporting
// service. This build has no reporting back end: nothing is sent, opened or
// written; each operation only logs that it did not report.
class SentryHelper {
public:
    static void configureSentry(RunnerConfiguration& configuration);
    static void configureSentry(const std::string& dsn, const std::string& environment, bool debug);
    static void updateSentryContext();
    static void addBreadcrumb(const std::string& type, const std::string& message);
    static void addPocoLogMessage(const Poco::Message& message);
    static void captureMessage(const std::string& message, const std::string& level, const std::string& logger);
    static void captureException(const std::exception& exception);
    static Poco::Logger& getLogger();

    // Reporting context; written by the executor and the agent identity on the
    // measurement thread, readable from any thread (a back end would read it
    // wherever an error is captured). Guarded; set and read whole.
    struct Context {
        std::string agentUuid;
        std::optional<std::map<std::string, std::string>> options;
    };
    static Context context();
    static void setContext(Context context);
};

}  // namespace tervane::measurement_library
