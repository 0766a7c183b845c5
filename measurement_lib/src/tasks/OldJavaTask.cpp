#include "tasks/OldJavaTask.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <chrono>

#include "json/JavaTaskConfigurationJson.h"

namespace tervane::measurement_library {

OldJavaTask::OldJavaTask() : BaseTask("MULTI_JAVA") {}

OldJavaTask::~OldJavaTask() = default;

Poco::Logger& OldJavaTask::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("OldJavaTask");
    return logger;
}

bool OldJavaTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<JavaTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<BaseTask> OldJavaTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<OldJavaTask>();
    task->configure(configuration);
    return task;
}

void OldJavaTask::configure(TaskConfiguration* taskConfiguration) {
    // Handing the task the bundle it holds already must not destroy it.
    if (taskConfiguration != bundle.get()) {
        bundle.reset(taskConfiguration);
    }
    BaseTask::configure(taskConfiguration);
}

std::string OldJavaTask::commandLine(const std::string& jar) {
    // Without input (an empty bundle) xargs runs the client once with nothing after "--qos-config".
    return "xargs -0 java -jar " + CommandLineHelper::quoteArgument(jar) + " --no-control --qos-config";
}

void OldJavaTask::doRunTask() {
    auto* javaBundle = dynamic_cast<JavaTaskConfiguration*>(configuration);
    if (javaBundle == nullptr) {
        throw TaskException("No config provided");
    }
    javaBundle->timeout = clientTimeout;
    Poco::Logger& logger = getLogger();
    try {
        const std::string jar = CommandLineHelper::getExecutorForName(executorName, defaultJar);
        if (logger.debug()) {
            // The command line as the client sees it.
            const std::string shown = getParameterList(*javaBundle, "***");
            logger.debug(Poco::format("Executing java with cmdline: %s",
                                      "java -jar " + CommandLineHelper::quoteArgument(jar) +
                                          " --no-control --qos-config " +
                                          (shown.empty() ? shown : CommandLineHelper::quoteArgument(shown))));
        }
        const std::chrono::nanoseconds timeout(std::stoll(javaBundle->timeout, nullptr, 10));
        clientResult = CommandLineHelper::executeOnCommandLine(
            commandLine(jar), timeout, getParameterList(*javaBundle, JavaTaskConfiguration::clientToken()),
            resultStart, resultEnd, false);
    } catch (const CommandLineException& e) {
        throw TaskException(e.what());
    }
    poco_information_f1(logger, "cmdResult %s", clientResult->output);
    if (clientResult->timedOut) {
        throw TaskTimeoutException("TIMEOUT");
    }
}

std::unique_ptr<TaskResult> OldJavaTask::getResult() {
    if (!clientResult) {
        return nullptr;
    }
    auto result = std::make_unique<JavaTaskResult>();
    result->raw_result = clientResult->output;
    return result;
}

}  // namespace tervane::measurement_library
