#pragma once

#include <memory>
#include <string>

#include "tasks/BaseTask.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/EngineTaskResults.h"

namespace tervane::measurement_library {

// Runs the Speedtest command-line client (`speedtest`) once with JSON output
// and keeps that JSON for the report. The same command line serves the task
// types "OOKLA_SPEEDTEST_CLI" and "OOKLA_SPEEDTEST_EMBEDDED"; they differ in
// the result class, and so in the key the report carries the JSON under.
//
// doRunTask blocks the calling pool thread until the program ends or the
// configuration's time-out passes.
class OoklaSpeedtestCliTask : public BaseTask {
public:
    OoklaSpeedtestCliTask();
    ~OoklaSpeedtestCliTask() override;

    static constexpr const char* programName = "speedtest";
    static constexpr const char* executorName = "OOKLA_SPEEDTEST_CLI";
    static constexpr const char* defaultExecutable = "/usr/bin/speedtest";
    static constexpr const char* fixedSwitches = " --accept-license --accept-gdpr -P 8 -f json";

    // True for a non-null OoklaSpeedtestCliTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "OOKLA_SPEEDTEST_CLI", configured with `configuration`.
    static std::unique_ptr<BaseTask> createInstance(TaskConfiguration* configuration);

    // The command line for `configuration` with the program at `executable`:
    // every value, the path included, is one literal shell word.
    static std::string commandLine(const std::string& executable,
                                   const OoklaSpeedtestCliTaskConfiguration& configuration);

    // TaskException: no or another configuration, the program failed;
    // TaskTimeoutException "TIMEOUT": it ran out of time; a "timeout" text
    // that is no number lets the conversion's exception through.
    void doRunTask() override;

    // An OoklaSpeedtestEmbeddedTaskResult for the task type
    // "OOKLA_SPEEDTEST_EMBEDDED" (case counts), else an
    // OoklaSpeedtestCliTaskResult; the JSON is absent when there was no output.
    std::unique_ptr<TaskResult> getResult() override;

private:
    std::string output;
};

}  // namespace tervane::measurement_library
