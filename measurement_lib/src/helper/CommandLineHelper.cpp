#include "helper/CommandLineHelper.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Types.h>
#include <cxxabi.h>

#include <iostream>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "helper/OutputWindow.h"
#include "helper/PackagedExecutableLookup.h"
#include "helper/ProcessGroupRegistry.h"
#include "helper/ShellProcess.h"
#include "helper/ShellQuoting.h"

namespace tervane::measurement_library {

std::atomic<std::int64_t> CommandLineHelper::defaultExecTimeout{5000};
std::atomic<bool> CommandLineHelper::echoToStandardOutput{true};

CommandLineResult::CommandLineResult(std::string output, std::string errorOutput, std::int32_t exitCode,
                                     bool timedOut)
    : output(std::move(output)), errorOutput(std::move(errorOutput)), exitCode(exitCode), timedOut(timedOut) {}

namespace {

// The readiness checks of the output texts.
constexpr std::chrono::nanoseconds readinessWait{100};

struct ExecutorNames {
    std::shared_mutex mutex;
    std::map<std::string, std::string> names;
};

ExecutorNames& executorNames() {
    static auto* names = new ExecutorNames;
    return *names;
}

void writeToStandardOutput(const std::string& text) {
    if (!CommandLineHelper::echoToStandardOutput) {
        return;
    }
    // One write per message keeps lines of concurrent calls apart.
    std::cout << text << std::flush;
}

// A ready future for a text the call has read.
std::future<std::string> readyText(std::string& text) {
    std::promise<std::string> promise;
    promise.set_value(std::move(text));
    return promise.get_future();
}

ShellProcessOutcome runLogged(const std::string& command, std::chrono::nanoseconds timeout, const std::string& input,
                              CommandText form) {
    ShellProcessOutcome outcome = ShellProcess::run(
        command, input, timeout, form == CommandText::AsGiven ? ShellPasses::One : ShellPasses::Two);
    Poco::Logger& logger = CommandLineHelper::getLogger();
    poco_information_f4(logger, "executing cmd: %s, %s %Lu %d", command,
                        std::string(outcome.timedOut ? "timed out after" : "took"),
                        static_cast<Poco::UInt64>(outcome.elapsed.count()), static_cast<int>(outcome.exitCode));
    return outcome;
}

std::unique_ptr<CommandLineResult> runCommand(const std::string& command, std::chrono::nanoseconds timeout,
                                              const std::string& input, const std::string& resStart,
                                              const std::string& resEnd, bool keepLineBreaks, CommandText form) {
    ShellProcessOutcome outcome = runLogged(command, timeout, input, form);

    std::future<std::string> errorFuture = readyText(outcome.errorOutput);
    if (!outcome.timedOut && outcome.exitCode != 0) {
        CommandLineHelper::logAndReturnError(errorFuture);
        throw CommandLineException("cmd failed with exit code " + std::to_string(outcome.exitCode));
    }
    std::string output = CommandLineHelper::applyOutputWindow(outcome.output, resStart, resEnd, keepLineBreaks);
    std::string errorOutput = CommandLineHelper::logAndReturnError(errorFuture);
    return std::make_unique<CommandLineResult>(std::move(output), std::move(errorOutput), outcome.exitCode,
                                               outcome.timedOut);
}

// Every way `call` can fail becomes a CommandLineException with the same text,
// logged; `tell` also writes it to standard output.
template <class Call>
std::unique_ptr<CommandLineResult> failingAsCommandLineException(Call call, bool tell) {
    Poco::Logger& logger = CommandLineHelper::getLogger();
    try {
        return call();
    } catch (const std::exception& exception) {
        const std::string message = exception.what();
        if (tell) {
            writeToStandardOutput("exception on child process execution: " + message + "\n");
        }
        poco_error_f1(logger, "exception on child process execution\n%s", message);
        throw CommandLineException(message);
    } catch (abi::__forced_unwind&) {
        // Thread cancellation must unwind on.
        throw;
    } catch (...) {
        poco_error(logger, "non-exception thrown from child process");
        throw CommandLineException("ERROR");
    }
}

}  // namespace

Poco::Logger& CommandLineHelper::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("CommandLineHelper");
    return logger;
}

std::unique_ptr<CommandLineResult> CommandLineHelper::executeOnCommandLine(const std::string& command,
                                                                           std::chrono::nanoseconds timeout,
                                                                           const std::string& input,
                                                                           const std::string& resStart,
                                                                           const std::string& resEnd,
                                                                           bool keepLineBreaks, CommandText form) {
    Poco::Logger& logger = getLogger();
    // Trace lines are compiled out of Poco's macros in release builds; this one is wanted there too.
    if (logger.trace()) {
        logger.trace(Poco::format("executing cmd: %s, has input: %b, resStart: %s, resEnd: %s", command,
                                  !input.empty(), resStart, resEnd));
    }
    return failingAsCommandLineException(
        [&] { return runCommand(command, timeout, input, resStart, resEnd, keepLineBreaks, form); }, true);
}

std::unique_ptr<CommandLineResult> CommandLineHelper::executeForResult(const std::string& command,
                                                                       std::chrono::nanoseconds timeout,
                                                                       CommandText form) {
    return failingAsCommandLineException(
        [&] {
            ShellProcessOutcome outcome = runLogged(command, timeout, "", form);
            return std::make_unique<CommandLineResult>(applyOutputWindow(outcome.output, "", "", true),
                                                       std::move(outcome.errorOutput), outcome.exitCode,
                                                       outcome.timedOut);
        },
        false);
}

std::string CommandLineHelper::simpleExec(const std::string& command, std::chrono::nanoseconds timeout,
                                          bool keepLineBreaks, CommandText form) {
    auto result = executeOnCommandLine(command, timeout, "", "", "", keepLineBreaks, form);
    if (result->timedOut) {
        throw CommandLineTimeoutException();
    }
    return std::move(result->output);
}

std::string CommandLineHelper::simpleExec(const std::string& command, bool keepLineBreaks, CommandText form) {
    return simpleExec(command, std::chrono::milliseconds(defaultExecTimeout.load()), keepLineBreaks, form);
}

std::optional<std::string> CommandLineHelper::simpleExecOptional(const std::string& command,
                                                                 std::chrono::nanoseconds timeout,
                                                                 bool keepLineBreaks, CommandText form) {
    try {
        std::string output = simpleExec(command, timeout, keepLineBreaks, form);
        if (output.empty()) {
            return std::nullopt;
        }
        return output;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> CommandLineHelper::simpleExecOptional(const std::string& command, bool keepLineBreaks,
                                                                 CommandText form) {
    return simpleExecOptional(command, std::chrono::milliseconds(defaultExecTimeout.load()), keepLineBreaks, form);
}

std::string CommandLineHelper::logAndReturnError(std::future<std::string>& errorOutput) {
    if (!errorOutput.valid() || errorOutput.wait_for(readinessWait) != std::future_status::ready) {
        return {};
    }
    std::string text = errorOutput.get();
    Poco::Logger& logger = getLogger();
    OutputWindow::forEachLine(text, [&logger](std::string_view line) {
        const std::string lineText(line);
        writeToStandardOutput("stderr: " + lineText + "\n");
        poco_error_f1(logger, "stderr: %s", lineText);
        return true;
    });
    return text;
}

std::string CommandLineHelper::applyOutputWindow(const std::string& text, const std::string& resStart,
                                                 const std::string& resEnd, bool keepLineBreaks) {
    return OutputWindow::apply(text, resStart, resEnd, keepLineBreaks);
}

std::string CommandLineHelper::quoteArgument(const std::string& value) {
    return ShellQuoting::quoteArgument(value);
}

void CommandLineHelper::initializeExecutorNames(std::map<std::string, std::string>& names) {
    auto& executors = executorNames();
    if (&names == &executors.names) {
        return;
    }
    std::map<std::string, std::string> copy = names;
    std::unique_lock lock(executors.mutex);
    executors.names.swap(copy);
}

std::string CommandLineHelper::getExecutorForName(const std::string& name, const std::string& defaultExecutor) {
    auto& executors = executorNames();
    std::shared_lock lock(executors.mutex);
    const auto found = executors.names.find(name);
    return found == executors.names.end() ? defaultExecutor : found->second;
}

std::filesystem::path CommandLineHelper::getProgramLocation() {
    return PackagedExecutableLookup::programLocation();
}

std::optional<std::string> CommandLineHelper::findPackagedExecutable(const std::string& name) {
    return PackagedExecutableLookup::find(name);
}

std::optional<std::string> CommandLineHelper::findPackagedExecutable(const std::string& name,
                                                                     const std::filesystem::path& directory) {
    return PackagedExecutableLookup::find(name, directory);
}

std::vector<RunningProcessGroup> CommandLineHelper::runningProcessGroups() {
    return ProcessGroupRegistry::running();
}

std::vector<RunningProcessGroup> CommandLineHelper::killRunningProcessGroups(
    const std::function<bool(const RunningProcessGroup&)>& select) {
    return ProcessGroupRegistry::killRunning(select);
}

}  // namespace tervane::measurement_library
