#pragma once

#include <memory>

#include "helper/CommandLineHelper.h"
#include "tasks/BaseTask.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/EngineTaskResults.h"

namespace tervane::measurement_library {

// Runs the command line of a "CMDLINE" objective through the shell with the
// configuration's time-out and reports its output and exit code. The command
// is the objective's whole job, so it is run exactly as the control document
// gives it.
//
// doRunTask blocks the calling pool thread until the command ends or its
// time-out passes (then the process group is killed).
class CommandLineTask : public BaseTask {
public:
    CommandLineTask();
    ~CommandLineTask() override;

    // True for a non-null CommandLineTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "CMD", configured with `configuration`.
    static std::unique_ptr<BaseTask> createInstance(TaskConfiguration* configuration);

    // Returns normally only when the command ended in time with exit code 0.
    // TaskException: no configuration, no command, the command failed or could
    // not be run; TaskTimeoutException "TIMEOUT": it ran out of time; a
    // "timeout" text that is no number lets the conversion's exception through.
    void doRunTask() override;

    // The output of the last command that ran, with the base members; null
    // when no command has come to an end (it failed to start or exited with a
    // non-zero code), since then there is no output to report.
    std::unique_ptr<TaskResult> getResult() override;

private:
    std::unique_ptr<CommandLineResult> outcome;
};

}  // namespace tervane::measurement_library
