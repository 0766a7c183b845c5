#include "tasks/CommandLineTask.h"

#include <chrono>
#include <string>

namespace tervane::measurement_library {

CommandLineTask::CommandLineTask() : BaseTask("CMD") {}

CommandLineTask::~CommandLineTask() = default;

bool CommandLineTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<CommandLineTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<BaseTask> CommandLineTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<CommandLineTask>();
    task->configure(configuration);
    return task;
}

void CommandLineTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* commandConfiguration = dynamic_cast<const CommandLineTaskConfiguration*>(configuration);
    if (commandConfiguration == nullptr || commandConfiguration->command.empty()) {
        throw TaskException("Configuration does not provide a command to execute");
    }
    const std::chrono::nanoseconds timeout(std::stoll(configuration->timeout, nullptr, 10));

    std::unique_ptr<CommandLineResult> result;
    try {
        result = CommandLineHelper::executeOnCommandLine(commandConfiguration->command, timeout, "", "", "", false,
                                                         CommandText::AsGiven);
    } catch (const CommandLineException& error) {
        throw TaskException(error.what());
    }
    outcome = std::move(result);
    if (outcome->timedOut) {
        throw TaskTimeoutException("TIMEOUT");
    }
}

std::unique_ptr<TaskResult> CommandLineTask::getResult() {
    if (!outcome) {
        return nullptr;
    }
    auto result = std::make_unique<CommandLineTaskResult>();
    fillBaseResult(result.get());
    result->result_string = outcome->output;
    result->error_string = outcome->errorOutput;
    result->exit_code = outcome->exitCode;
    return result;
}

}  // namespace tervane::measurement_library
