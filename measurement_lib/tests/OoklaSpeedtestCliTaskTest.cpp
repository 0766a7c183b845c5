// The Speedtest command-line task over a fake `speedtest`.

#include "tasks/OoklaSpeedtestCliTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EngineTaskTesting.h"
#include "support/FakeProgram.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"
#include "tasks/QosTaskConfigurations.h"

namespace tervane::measurement_library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_testing::Failure;
using engine_testing::failureOf;
using engine_testing::ScopedExecutors;
using testing::FakeProgram;
using testing::shellWord;
using testing::TempDir;

struct Options {
    std::optional<std::string> serverId;
    std::optional<std::string> serverHost;
    std::optional<std::string> bindInterface;
    std::optional<std::string> bindIp;
};

std::unique_ptr<OoklaSpeedtestCliTaskConfiguration> speedtestConfiguration(const std::string& taskType,
                                                                           const Options& options = {},
                                                                           const std::string& timeout = "10000000000") {
    auto configuration = std::make_unique<OoklaSpeedtestCliTaskConfiguration>();
    configuration->qostest = taskType;
    configuration->qos_test_uid = "55";
    configuration->timeout = timeout;
    configuration->server_id = options.serverId;
    configuration->server_host = options.serverHost;
    configuration->bind_interface = options.bindInterface;
    configuration->bind_ip = options.bindIp;
    return configuration;
}

// A fake speedtest in a folder of the test, named as the runner configuration names it.
class FakeSpeedtest {
public:
    explicit FakeSpeedtest(const std::string& body, const std::string& folder = "bin")
        : binDirectory(directory / folder),
          program((fs::create_directories(binDirectory), binDirectory), "speedtest", body),
          executors({{"OOKLA_SPEEDTEST_CLI", program.path().string()}}) {}

    TempDir directory;
    fs::path binDirectory;
    FakeProgram program;
    ScopedExecutors executors;
};

std::string printsResult() {
    return "cat " + shellWord(engine_testing::fixture("programs/speedtest-result.json").string());
}

TEST(OoklaSpeedtestCliTask, TakesOnlySpeedtestConfigurations) {
    OoklaSpeedtestCliTaskConfiguration speedtest;
    CommandLineTaskConfiguration command;
    TcpTaskConfiguration tcp;
    tcp.qostest = "OOKLA_SPEEDTEST_CLI";
    EXPECT_TRUE(OoklaSpeedtestCliTask::canHandleTestRequest(&speedtest));
    EXPECT_FALSE(OoklaSpeedtestCliTask::canHandleTestRequest(nullptr));
    EXPECT_FALSE(OoklaSpeedtestCliTask::canHandleTestRequest(&command));
    EXPECT_FALSE(OoklaSpeedtestCliTask::canHandleTestRequest(&tcp));
    const auto task = OoklaSpeedtestCliTask::createInstance(&speedtest);
    EXPECT_EQ(task->name(), "OOKLA_SPEEDTEST_CLI");
    EXPECT_EQ(task->configuration, &speedtest);
    EXPECT_EQ(failureOf(*OoklaSpeedtestCliTask::createInstance(nullptr)).message, "No configuration provided");
    EXPECT_EQ(failureOf(*OoklaSpeedtestCliTask::createInstance(&tcp)).message,
              "Configuration is not an ookla speedtest cli task configuration");
}

// The argument lists the program receives, one configuration per row.
TEST(OoklaSpeedtestCliTask, StartsTheProgramWithTheFixedSwitchesAndTheConfiguredOnes) {
    const TempDir scratch;
    const std::string marker = (scratch / "ran").string();
    const std::vector<std::string> fixed = {"--accept-license", "--accept-gdpr", "-P", "8", "-f", "json"};
    const auto with = [&fixed](std::vector<std::string> more) {
        std::vector<std::string> all = fixed;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        const char* name;
        Options options;
        const char* folder;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"no options", {}, "bin", fixed},
        {"server id and interface", {"1234", std::nullopt, "en0", std::nullopt}, "bin",
         with({"-s", "1234", "-I", "en0"})},
        {"all four in their order", {"1234", "speedtest.example.net:8080", "eth0", "192.0.2.7"}, "bin",
         with({"-s", "1234", "-o", "speedtest.example.net:8080", "-I", "eth0", "-i", "192.0.2.7"})},
        {"empty values are values", {"", std::nullopt, std::nullopt, ""}, "bin", with({"-s", "", "-i", ""})},
        {"a quote and shell code stay one argument", {"12'34", "$(touch " + marker + ")", "`touch " + marker + "`",
                                                     "'; touch " + marker + " #"},
         "bin",
         with({"-s", "12'34", "-o", "$(touch " + marker + ")", "-I", "`touch " + marker + "`", "-i",
               "'; touch " + marker + " #"})},
        {"executable path with a blank and a quote", {"1", std::nullopt, std::nullopt, std::nullopt}, "Speedtest's CLI", with({"-s", "1"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSpeedtest speedtest(printsResult(), c.folder);
        const auto configuration = speedtestConfiguration("OOKLA_SPEEDTEST_CLI", c.options);
        const auto task = OoklaSpeedtestCliTask::createInstance(configuration.get());
        const Failure failure = failureOf(*task);
        ASSERT_EQ(failure.kind, Failure::None) << failure.message;
        const FakeProgram::Call call = speedtest.program.onlyCall();
        EXPECT_EQ(call.arguments, c.arguments);
        EXPECT_EQ(call.input, "");
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST(OoklaSpeedtestCliTask, ReportCarriesTheJsonUnderTheKeyOfItsTaskType) {
    struct Case {
        const char* taskType;
        const char* golden;
    };
    const Case cases[] = {
        {"OOKLA_SPEEDTEST_CLI", "ookla-speedtest-cli.json"},
        {"OOKLA_SPEEDTEST_EMBEDDED", "ookla-speedtest-embedded.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskType);
        FakeSpeedtest speedtest(printsResult());
        const auto configuration = speedtestConfiguration(c.taskType);
        const auto task = OoklaSpeedtestCliTask::createInstance(configuration.get());
        ::testing::internal::CaptureStdout();
        task->runTask();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(task->status, TASK_STATUS_OK);
        const std::unique_ptr<TaskResult> result = task->getResult();
        // The program's lines, joined, and one line break.
        const std::string output = testing::readWholeFile(engine_testing::fixture("programs/speedtest-result.json"));
        std::string joined;
        for (const char ch : output) {
            if (ch != '\n') joined += ch;
        }
        EXPECT_NE(printed.find(joined + "\n"), std::string::npos) << printed;
        EXPECT_EQ(engine_testing::reportedJson(*result), engine_testing::golden(c.golden));
    }

    // The result class goes by the exact task type; the JSON mapping reads
    // the lower-case form into the same configuration class.
    FakeSpeedtest speedtest("echo '{\"a\": 1}'");
    const auto lower = speedtestConfiguration("ookla_speedtest_embedded");
    const auto task = OoklaSpeedtestCliTask::createInstance(lower.get());
    task->runTask();
    const auto result = task->getResult();
    const auto* cli = dynamic_cast<const OoklaSpeedtestCliTaskResult*>(result.get());
    ASSERT_NE(cli, nullptr);
    ASSERT_NE(cli->ookla_speedtest_cli_result, nullptr);
    EXPECT_EQ(cli->ookla_speedtest_cli_result->result, R"({"a": 1})");
}

TEST(OoklaSpeedtestCliTask, FailuresGiveTheirOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> body;  // no value: no program at all
        std::string timeout;
        Failure::Kind failure;
        std::string message;
        int32_t status;
        std::optional<std::string> json;  // the raw JSON member; no value: absent
    };
    const Case cases[] = {
        {"non-zero exit", std::string("echo '{\"error\": \"no servers\"}'; exit 5"), "10000000000", Failure::Task,
         "cmd failed with exit code 5", TASK_STATUS_ERROR, std::nullopt},
        {"no program", std::nullopt, "10000000000", Failure::Task, "cmd failed with exit code 127", TASK_STATUS_ERROR,
         std::nullopt},
        {"time-out", std::string("echo '{'; sleep 30"), "300000000", Failure::Timeout, "TIMEOUT",
         TASK_STATUS_TIMEOUT, std::nullopt},
        {"prints nothing", std::string("exit 0"), "10000000000", Failure::None, "", TASK_STATUS_OK, std::nullopt},
        {"lines are joined without line breaks", std::string("printf '{\\n\"a\":\\n1}\\n'"), "10000000000",
         Failure::None, "", TASK_STATUS_OK, R"({"a":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeSpeedtest> speedtest;
        const TempDir nowhere;
        std::optional<ScopedExecutors> missing;
        if (c.body) {
            speedtest.emplace(*c.body);
        } else {
            missing.emplace(std::map<std::string, std::string>{{"OOKLA_SPEEDTEST_CLI", (nowhere / "speedtest").string()}});
        }
        const auto configuration = speedtestConfiguration("OOKLA_SPEEDTEST_CLI", {}, c.timeout);
        const auto direct = OoklaSpeedtestCliTask::createInstance(configuration.get());
        const auto start = std::chrono::steady_clock::now();
        const Failure failure = failureOf(*direct);
        // A program not ended at the time-out runs its 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(10s, 20s));
        EXPECT_EQ(failure.kind, c.failure) << failure.message;
        EXPECT_EQ(failure.message, c.message);

        const auto task = OoklaSpeedtestCliTask::createInstance(configuration.get());
        task->runTask();
        EXPECT_EQ(task->status, c.status);
        const auto result = task->getResult();
        const auto* cli = dynamic_cast<const OoklaSpeedtestCliTaskResult*>(result.get());
        ASSERT_NE(cli, nullptr);
        EXPECT_EQ(cli->status, taskStatusText(c.status));
        if (c.json) {
            ASSERT_NE(cli->ookla_speedtest_cli_result, nullptr);
            EXPECT_EQ(cli->ookla_speedtest_cli_result->result, *c.json);
        } else {
            EXPECT_EQ(cli->ookla_speedtest_cli_result, nullptr);
        }
    }

    FakeSpeedtest speedtest(printsResult());
    const auto configuration = speedtestConfiguration("OOKLA_SPEEDTEST_CLI", {}, "ten seconds");
    const Failure failure = failureOf(*OoklaSpeedtestCliTask::createInstance(configuration.get()));
    EXPECT_EQ(failure.kind, Failure::Other);
    EXPECT_EQ(failure.message, "stoll");
    EXPECT_TRUE(speedtest.program.calls().empty());
}

}  // namespace
}  // namespace tervane::measurement_library
