// The "CMD" task over real processes.

#include "tasks/CommandLineTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "helper/BoostJsonHelper.h"
#include "json/TaskConfigurationJson.h"
#include "json/TaskResultJson.h"
#include "tasks/QosTaskConfigurations.h"
#include "support/TimeFactor.h"

namespace tervane::measurement_library {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<CommandLineTaskConfiguration> commandConfiguration(const std::string& command,
                                                                   const std::string& timeout = "10000000000") {
    auto configuration = std::make_unique<CommandLineTaskConfiguration>();
    configuration->qostest = "CMDLINE";
    configuration->qos_test_uid = "41";
    configuration->command = command;
    configuration->timeout = timeout;
    return configuration;
}

// What doRunTask throws: its type and text, or nothing.
struct Failure {
    enum Kind { None, Task, Timeout, Other } kind = None;
    std::string message;
};

Failure failureOf(BaseTask& task) {
    try {
        task.doRunTask();
    } catch (const TaskException& e) {
        return {Failure::Task, e.what()};
    } catch (const TaskTimeoutException& e) {
        return {Failure::Timeout, e.what()};
    } catch (const std::exception& e) {
        return {Failure::Other, e.what()};
    }
    return {};
}

TEST(CommandLineTask, TakesOnlyCommandLineConfigurations) {
    CommandLineTaskConfiguration command;
    TcpTaskConfiguration tcp;
    VylTaskConfiguration speed;
    JavaTaskConfiguration bundle;
    EXPECT_FALSE(CommandLineTask::canHandleTestRequest(nullptr));
    EXPECT_TRUE(CommandLineTask::canHandleTestRequest(&command));
    EXPECT_FALSE(CommandLineTask::canHandleTestRequest(&tcp));
    EXPECT_FALSE(CommandLineTask::canHandleTestRequest(&speed));
    EXPECT_FALSE(CommandLineTask::canHandleTestRequest(&bundle));
}

TEST(CommandLineTask, IsCreatedNamedCmdAndConfigured) {
    CommandLineTaskConfiguration configuration;
    const std::unique_ptr<BaseTask> task = CommandLineTask::createInstance(&configuration);
    ASSERT_NE(dynamic_cast<CommandLineTask*>(task.get()), nullptr);
    EXPECT_EQ(task->name(), "CMD");
    EXPECT_EQ(task->configuration, &configuration);
    EXPECT_EQ(task->status, TASK_STATUS_NOT_RUN);
    EXPECT_FALSE(task->hasControlServerConnection());
    // Nothing has run, so there is nothing to report.
    EXPECT_EQ(task->getResult(), nullptr);
}

struct RunCase {
    const char* name;
    std::function<std::unique_ptr<TaskConfiguration>()> configuration;
    Failure::Kind failure;
    std::string message;  // of the failure
    int32_t status;       // after runTask
    // The result after runTask; no value: no result at all.
    std::optional<CommandLineTaskResult> result;
};

CommandLineTaskResult outcome(std::string output, std::string errorOutput, int32_t exitCode) {
    CommandLineTaskResult result;
    result.result_string = std::move(output);
    result.error_string = std::move(errorOutput);
    result.exit_code = exitCode;
    return result;
}

TEST(CommandLineTask, RunsTheCommandAndReportsWhatItPrinted) {
    const RunCase cases[] = {
        {"two lines are joined without a line break",
         [] { return commandConfiguration(R"(printf 'a\nb\n')"); }, Failure::None, "", TASK_STATUS_OK,
         outcome("ab", "", 0)},
        {"error output with exit code 0 is a success",
         [] { return commandConfiguration("echo out; echo problem >&2"); }, Failure::None, "", TASK_STATUS_OK,
         outcome("out", "problem\n", 0)},
        {"output that is JSON stays text",
         [] { return commandConfiguration(R"(printf '{"x": 1}')"); }, Failure::None, "", TASK_STATUS_OK,
         outcome(R"({"x": 1})", "", 0)},
        {"pipelines and shell syntax are the command's own",
         [] { return commandConfiguration("for i in 1 2 3; do printf x; done | tr x y"); }, Failure::None, "",
         TASK_STATUS_OK, outcome("yyy", "", 0)},
        {"one shell reads the command as the document gives it",
         [] { return commandConfiguration(R"(echo '$(id -un)' "q\"t" \$HOME)"); }, Failure::None, "", TASK_STATUS_OK,
         outcome(R"($(id -un) q"t $HOME)", "", 0)},
        {"a command that runs a second within a ten-second limit",
         [] { return commandConfiguration("sleep 1; echo done", "10000000000"); }, Failure::None, "", TASK_STATUS_OK,
         outcome("done", "", 0)},
        {"non-zero exit code", [] { return commandConfiguration("echo partial; exit 3"); }, Failure::Task,
         "cmd failed with exit code 3", TASK_STATUS_ERROR, std::nullopt},
        {"command not found", [] { return commandConfiguration("/nonexistent/tool --flag"); }, Failure::Task,
         "cmd failed with exit code 127", TASK_STATUS_ERROR, std::nullopt},
        {"empty command", [] { return commandConfiguration(""); }, Failure::Task,
         "Configuration does not provide a command to execute", TASK_STATUS_ERROR, std::nullopt},
        {"configuration of another task",
         [] { return std::unique_ptr<TaskConfiguration>(std::make_unique<TcpTaskConfiguration>()); }, Failure::Task,
         "Configuration does not provide a command to execute", TASK_STATUS_ERROR, std::nullopt},
        {"no configuration", [] { return nullptr; }, Failure::Task, "No configuration provided", TASK_STATUS_ERROR,
         std::nullopt},
        {"time-out that is no number", [] { return commandConfiguration("echo never", "ten seconds"); },
         Failure::Other, "stoll", TASK_STATUS_ERROR, std::nullopt},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<TaskConfiguration> configuration = c.configuration();

        const auto direct = CommandLineTask::createInstance(configuration.get());
        const Failure failure = failureOf(*direct);
        EXPECT_EQ(failure.kind, c.failure) << failure.message;
        EXPECT_EQ(failure.message, c.message);

        const auto task = CommandLineTask::createInstance(configuration.get());
        task->runTask();
        EXPECT_EQ(task->status, c.status);
        const std::unique_ptr<TaskResult> result = task->getResult();
        if (!c.result) {
            EXPECT_EQ(result, nullptr);
            continue;
        }
        const auto* commandResult = dynamic_cast<const CommandLineTaskResult*>(result.get());
        ASSERT_NE(commandResult, nullptr);
        EXPECT_EQ(commandResult->result_string, c.result->result_string);
        EXPECT_EQ(commandResult->error_string, c.result->error_string);
        EXPECT_EQ(commandResult->exit_code, c.result->exit_code);
        EXPECT_EQ(commandResult->status, "OK");
        EXPECT_EQ(commandResult->objective_task_type, "CMDLINE");
        EXPECT_EQ(commandResult->objective_id, 41U);
    }
}

TEST(CommandLineTask, CommandStillRunningAtItsTimeOutIsEnded) {
    const auto configuration = commandConfiguration("echo started; sleep 30", "300000000");

    const auto direct = CommandLineTask::createInstance(configuration.get());
    const auto start = std::chrono::steady_clock::now();
    const Failure failure = failureOf(*direct);
    // The command left to itself would run its 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(10s, 20s));
    EXPECT_EQ(failure.kind, Failure::Timeout);
    EXPECT_EQ(failure.message, "TIMEOUT");

    // The killed command has an outcome, so the runner gets a result that
    // says it timed out.
    const auto task = CommandLineTask::createInstance(configuration.get());
    task->runTask();
    EXPECT_EQ(task->status, TASK_STATUS_TIMEOUT);
    EXPECT_GE(task->durationNs, 300000000);
    EXPECT_LT(task->durationNs, 10000000000);
    const std::unique_ptr<TaskResult> result = task->getResult();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, "TIMEOUT");
}

// From the objective in the control document to the object in the report.
TEST(CommandLineTask, ObjectiveToReportedJson) {
    const std::unique_ptr<TaskConfiguration> configuration =
        boost::json::value_to<std::unique_ptr<TaskConfiguration>>(BoostJsonHelper::parse(
            R"({"qostest": "cmdline", "qos_test_uid": "77", "concurrency_group": 5, "timeout": "5000000000",
                "command": "printf '[1, \"two\"]'; echo oops >&2"})"));
    ASSERT_TRUE(CommandLineTask::canHandleTestRequest(configuration.get()));
    const auto task = CommandLineTask::createInstance(configuration.get());
    task->runTask();
    const std::unique_ptr<TaskResult> result = task->getResult();
    ASSERT_NE(result, nullptr);

    const boost::json::value value = boost::json::value_from(static_cast<const TaskResult*>(result.get()));
    const boost::json::object& object = value.as_object();
    EXPECT_EQ(object.at("objective_id"), 77);
    EXPECT_EQ(object.at("objective_concurrency_group"), 5);
    EXPECT_EQ(object.at("objective_task_type"), "cmdline");
    EXPECT_EQ(object.at("status"), "OK");
    EXPECT_EQ(object.at("result_string"), R"([1, "two"])");
    EXPECT_EQ(object.at("error_string"), "oops\n");
    EXPECT_EQ(object.at("exit_code"), 0);
    EXPECT_FALSE(object.contains("error_message"));
    EXPECT_EQ((object.end() - 3)->key(), "result_string");
}

}  // namespace
}  // namespace tervane::measurement_library
