#include "tasks/OoklaSpeedtestCliTask.h"

#include <chrono>
#include <iostream>
#include <optional>

#include "helper/CommandLineHelper.h"

namespace tervane::measurement_library {

OoklaSpeedtestCliTask::OoklaSpeedtestCliTask() : BaseTask("OOKLA_SPEEDTEST_CLI") {}

OoklaSpeedtestCliTask::~OoklaSpeedtestCliTask() = default;

bool OoklaSpeedtestCliTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<OoklaSpeedtestCliTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<BaseTask> OoklaSpeedtestCliTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<OoklaSpeedtestCliTask>();
    task->configure(configuration);
    return task;
}

std::string OoklaSpeedtestCliTask::commandLine(const std::string& executable,
                                               const OoklaSpeedtestCliTaskConfiguration& configuration) {
    std::string command = CommandLineHelper::quoteArgument(executable);
    command += fixedSwitches;
    const std::pair<const std::optional<std::string>*, const char*> options[] = {
        {&configuration.server_id, "-s "},
        {&configuration.server_host, "-o "},
        {&configuration.bind_interface, "-I "},
        {&configuration.bind_ip, "-i "},
    };
    for (const auto& [value, option] : options) {
        if (*value) {
            command += ' ';
            command += option;
            command += CommandLineHelper::quoteArgument(**value);
        }
    }
    return command;
}

void OoklaSpeedtestCliTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* speedtest = dynamic_cast<const OoklaSpeedtestCliTaskConfiguration*>(configuration);
    if (speedtest == nullptr) {
        throw TaskException("Configuration is not an ookla speedtest cli task configuration");
    }
    std::optional<std::string> executable = CommandLineHelper::findPackagedExecutable(programName);
    if (!executable || executable->empty()) {
        executable = CommandLineHelper::getExecutorForName(executorName, defaultExecutable);
    }
    try {
        const std::string command = commandLine(*executable, *speedtest);
        const std::chrono::nanoseconds timeout(std::stoll(speedtest->timeout, nullptr, 10));
        output = CommandLineHelper::simpleExec(command, timeout, false);
        std::cout << output + "\n" << std::flush;
    } catch (const CommandLineTimeoutException& e) {
        throw TaskTimeoutException(e.what());
    } catch (const CommandLineException& e) {
        throw TaskException(e.what());
    }
}

std::unique_ptr<TaskResult> OoklaSpeedtestCliTask::getResult() {
    std::unique_ptr<TaskResult> result;
    std::unique_ptr<TransparentJsonResult> json;
    if (!output.empty()) {
        json = std::make_unique<TransparentJsonResult>(output);
    }
    if (configuration != nullptr && configuration->qostest == "OOKLA_SPEEDTEST_EMBEDDED") {
        auto embedded = std::make_unique<OoklaSpeedtestEmbeddedTaskResult>();
        embedded->ookla_speedtest_embedded_result = std::move(json);
        result = std::move(embedded);
    } else {
        auto cli = std::make_unique<OoklaSpeedtestCliTaskResult>();
        cli->ookla_speedtest_cli_result = std::move(json);
        result = std::move(cli);
    }
    fillBaseResult(result.get());
    return result;
}

}  // namespace tervane::measurement_library
