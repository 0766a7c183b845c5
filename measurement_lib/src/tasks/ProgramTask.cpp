#include "tasks/ProgramTask.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <chrono>
#include <optional>
#include <tuple>

#include "helper/CommandLineHelper.h"
#include "service/RequestService.h"

namespace tervane::measurement_library {

namespace {

constexpr std::chrono::seconds commandTimeout{10};

bool isSuccessStatus(int status) { return status >= 200 && status < 300; }

}  // namespace

ProgramTask::ProgramTask() : BaseTask("PROGRAM") {}

ProgramTask::~ProgramTask() = default;

Poco::Logger& ProgramTask::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("ProgramTask");
    return logger;
}

bool ProgramTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<ProgramTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<BaseTask> ProgramTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<ProgramTask>();
    task->configure(configuration);
    return task;
}

void ProgramTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* program = dynamic_cast<const ProgramTaskConfiguration*>(configuration);
    if (program == nullptr) {
        throw TaskException("Configuration is not a Program Task configuration");
    }
    Poco::Logger& logger = getLogger();
    poco_information_f3(logger, "Running program task '%s': '%s' with arguments: '%s'", program->taskName,
                        program->program, program->arguments);

    if (program->taskName == serverTracerouteTaskName || program->taskName == serverLoadTaskName) {
        const std::optional<std::tuple<int, std::string>> answer =
            RequestService::get().performStringRequest(program->arguments, "GET", "", std::nullopt, requestTimeoutMs);
        if (answer) {
            // An error page is kept as the output, but it is no result of the server's.
            const auto& [status, body] = *answer;
            result = isSuccessStatus(status) ? "OK" : "ERROR";
            output = body;
        } else {
            result = "ERROR";
        }
    } else if (program->taskName == clientSysinfoTaskName) {
        output.clear();
        output += CommandLineHelper::simpleExec(systemProfileCommand, commandTimeout, true);
        result = "OK";
    } else if (!program->program.empty()) {
        const std::unique_ptr<CommandLineResult> run = CommandLineHelper::executeOnCommandLine(
            program->program + " " + program->arguments, commandTimeout, "", "", "", true, CommandText::AsGiven);
        if (run->timedOut) {
            result = "TIMEOUT";
        } else {
            result = run->errorOutput.empty() ? "OK" : "ERROR";
        }
        output = run->output;
    }
    poco_information_f2(logger, "Result for task %s: %s", program->program, result);
}

std::unique_ptr<TaskResult> ProgramTask::getResult() {
    auto programResult = std::make_unique<ProgramTaskResult>();
    fillBaseResult(programResult.get());
    programResult->result = result;
    programResult->output = output;
    if (const auto* program = dynamic_cast<const ProgramTaskConfiguration*>(configuration)) {
        programResult->task_name = program->taskName;
    }
    return programResult;
}

}  // namespace tervane::measurement_library
