#pragma once

#include <memory>
#include <string>

#include "helper/CommandLineHelper.h"
#include "tasks/BaseTask.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/EngineTaskResults.h"

namespace Poco {
class Logger;
}  // namespace Poco

namespace tervane::measurement_library {

// Hands the configurations that no native task takes (the factory's bundle,
// a JavaTaskConfiguration) to the older Java measurement client in one run:
// `java -jar <jar> --no-control --qos-config <parameter list>`. The client
// prints its results as a JSON array between "---QOS_RESULT---" and
// "---/QOS_RESULT---"; the task keeps what stands between them.
//
// The client takes its parameters, access token included, as one argument
// and nowhere else. That argument reaches it through `xargs -0` from standard
// input, so the parameter list (JSON of values from the control document)
// never passes a shell and the token never stands in a command line that is
// logged; the task's own log line has "***" in its place. Because xargs
// stands between, a client that exits with 1 to 125 ends the command with
// 123 (255: 124, a signal: 125); 127 still means that no `java` was found.
//
// doRunTask blocks the calling pool thread for the client's whole run (at
// most 360 s, then it is killed).
class OldJavaTask : public BaseTask {
public:
    OldJavaTask();
    ~OldJavaTask() override;

    static constexpr const char* executorName = "MULTI_JAVA";
    static constexpr const char* defaultJar = "/usr/bin/KWIVClient.jar";
    static constexpr const char* resultStart = "---QOS_RESULT---";
    static constexpr const char* resultEnd = "---/QOS_RESULT---";
    static constexpr const char* clientTimeout = "360000000000";  // nanoseconds

    // True for a non-null JavaTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "MULTI_JAVA" that owns `configuration`.
    static std::unique_ptr<BaseTask> createInstance(TaskConfiguration* configuration);

    // Takes ownership of `configuration` (destroying a bundle held before).
    void configure(TaskConfiguration* configuration) override;

    // The command line that runs the client at `jar`; its last argument, the
    // parameter list, comes on standard input.
    static std::string commandLine(const std::string& jar);

    // TaskException: no bundle, the client failed or could not be run;
    // TaskTimeoutException "TIMEOUT": it ran out of time (what it printed is
    // kept all the same).
    void doRunTask() override;

    // A JavaTaskResult holding the text between the markers once the client
    // has run (its base members are left empty); null before.
    std::unique_ptr<TaskResult> getResult() override;

private:
    static Poco::Logger& getLogger();

    std::unique_ptr<TaskConfiguration> bundle;
    std::unique_ptr<CommandLineResult> clientResult;
};

}  // namespace tervane::measurement_library
