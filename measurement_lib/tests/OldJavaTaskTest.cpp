// The older Java client's task over a fake `java`: what the client is started
// with, what the task keeps of its output, and how it fails.

#include "tasks/OldJavaTask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EngineTaskTesting.h"
#include "support/FakeProgram.h"
#include "support/RecordingChannel.h"
#include "support/TempDir.h"
#include "tasks/QosTaskConfigurations.h"

namespace tervane::measurement_library {
namespace {

namespace fs = std::filesystem;
using engine_testing::Failure;
using engine_testing::failureOf;
using engine_testing::ScopedExecutors;
using testing::FakeProgram;
using testing::FakeProgramSearchPath;
using testing::ScopedLogCapture;
using testing::shellWord;
using testing::TempDir;

// The search path is the fakes' folder alone, with the few tools that the
// command runner and the fakes use: a `java` is found only while a test has
// written one.
const auto* const searchPath = ::testing::AddGlobalTestEnvironment(
    new FakeProgramSearchPath({"sh", "xargs", "cat", "date", "mkdir", "sleep"}, true));

class ClientToken {
public:
    explicit ClientToken(std::string token) : previous_(JavaTaskConfiguration::clientToken()) {
        JavaTaskConfiguration::setClientToken(std::move(token));
    }
    ~ClientToken() { JavaTaskConfiguration::setClientToken(previous_); }

private:
    std::string previous_;
};

constexpr const char* token = "123e4567-e89b-12d3-a456-426614174000_1700000000_bXlzZWNyZXRzaWduYXR1cmUxMjM0NTY3OD=";
constexpr const char* tokenInJson = "123e4567-e89b-12d3-a456-426614174000_1700000000_bXlzZWNyZXRzaWduYXR1cmUxMjM0NTY3OD\\u003d";

// A bundle that tells when it is destroyed.
class WatchedBundle : public JavaTaskConfiguration {
public:
    explicit WatchedBundle(bool& destroyed) : destroyed_(destroyed) {}
    ~WatchedBundle() override { destroyed_ = true; }

private:
    bool& destroyed_;
};

std::unique_ptr<JavaTaskConfiguration> bundleOf(std::vector<TaskConfiguration*> configurations) {
    auto bundle = std::make_unique<JavaTaskConfiguration>();
    bundle->timeout = "10000000000";
    bundle->taskConfigurations = std::move(configurations);
    return bundle;
}

std::unique_ptr<BaseTask> taskFor(std::unique_ptr<JavaTaskConfiguration> bundle) {
    return OldJavaTask::createInstance(bundle.release());
}

std::string printsOutput(const std::string& file) { return "cat " + shellWord(file); }

TEST(OldJavaTask, TakesOnlyTheBundleAndOwnsIt) {
    JavaTaskConfiguration bundle;
    CommandLineTaskConfiguration command;
    EmailTaskConfiguration email;
    EXPECT_TRUE(OldJavaTask::canHandleTestRequest(&bundle));
    EXPECT_FALSE(OldJavaTask::canHandleTestRequest(nullptr));
    EXPECT_FALSE(OldJavaTask::canHandleTestRequest(&command));
    EXPECT_FALSE(OldJavaTask::canHandleTestRequest(&email));

    bool firstGone = false;
    bool secondGone = false;
    auto* first = new WatchedBundle(firstGone);
    {
        const auto task = OldJavaTask::createInstance(first);
        EXPECT_EQ(task->name(), "MULTI_JAVA");
        EXPECT_EQ(task->configuration, first);
        EXPECT_EQ(task->getResult(), nullptr);
        task->configure(first);  // the bundle it holds: kept
        EXPECT_FALSE(firstGone);
        auto* second = new WatchedBundle(secondGone);
        task->configure(second);
        EXPECT_TRUE(firstGone);
        EXPECT_EQ(task->configuration, second);
        EXPECT_FALSE(secondGone);
    }
    EXPECT_TRUE(secondGone);

    EXPECT_EQ(failureOf(*OldJavaTask::createInstance(nullptr)).message, "No config provided");
}

// The argument lists the client receives, one bundle per row. The parameter
// list is the JSON as written: whitespace and backslashes inside values
// reach the client as they stand.
TEST(OldJavaTask, StartsTheClientWithTheBundleAsItsParameterList) {
    const ClientToken tokenGuard(token);
    const TempDir scratch;
    const std::string marker = (scratch / "ran").string();

    TcpTaskConfiguration tcp;
    tcp.qostest = "TCP";
    tcp.qos_test_uid = "12";
    tcp.concurrency_group = 200;
    tcp.server_addr = "qos.example.net";
    EmailTaskConfiguration email;
    email.qostest = "EMAIL";
    email.host = "mail.example.net";
    email.smtp_password = "never sent";
    UdpTaskConfiguration spaced;
    spaced.qostest = "UDP";
    spaced.host = "a b\tc\nd";
    UdpTaskConfiguration quoted;
    quoted.qostest = "UDP";
    quoted.host = R"(x"y\z)";
    UdpTaskConfiguration hostile;
    hostile.qostest = "UDP";
    hostile.host = "'; touch " + marker + "; echo $(touch " + marker + ")`touch " + marker + "`";

    const std::string params12 =
        R"({"params":{"concurrency_group":200,"qostest":"TCP","qos_test_uid":"12","timeout":"10000000000","host":"","server_port":"443","server_addr":"qos.example.net"},"token":")" +
        std::string(tokenInJson) + "\"}";
    const std::string paramsEmail =
        R"({"params":{"concurrency_group":0,"qostest":"EMAIL","qos_test_uid":"","timeout":"10000000000","host":"mail.example.net","server_port":"443","server_addr":""},"token":")" +
        std::string(tokenInJson) + "\"}";
    const auto udpParams = [](const std::string& hostJson) {
        return R"({"params":{"concurrency_group":0,"qostest":"UDP","qos_test_uid":"","timeout":"10000000000","host":)" +
               hostJson + R"(,"server_port":"443","server_addr":""},"token":")" + std::string(tokenInJson) + "\"}";
    };
    struct Case {
        const char* name;
        std::vector<TaskConfiguration*> configurations;
        const char* jarFolder;  // empty: the default jar
        std::optional<std::string> parameterList;  // no value: no argument after --qos-config
    };
    const Case cases[] = {
        {"two configurations, base keys only", {&tcp, &email}, "", "[" + params12 + "," + paramsEmail + "]"},
        {"whitespace inside a value", {&spaced}, "", "[" + udpParams(R"("a b\tc\nd")") + "]"},
        {"quote and backslash inside a value", {&quoted}, "", "[" + udpParams(R"("x\"y\\z")") + "]"},
        {"shell code inside a value", {&hostile}, "",
         "[" + udpParams("\"'; touch " + marker + "; echo $(touch " + marker + ")`touch " + marker + "`\"") + "]"},
        {"configured jar with a blank and a quote", {&tcp}, "Client's Jars", "[" + params12 + "]"},
        {"empty bundle", {}, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProgram java(FakeProgramSearchPath::directory(), "java", "echo ---QOS_RESULT---; echo '[]'");
        std::string jar = "/usr/bin/KWIVClient.jar";
        std::optional<ScopedExecutors> executors;
        if (*c.jarFolder != '\0') {
            jar = (scratch / c.jarFolder / "client.jar").string();
            executors.emplace(std::map<std::string, std::string>{{"MULTI_JAVA", jar}});
        }
        auto bundle = bundleOf(c.configurations);
        auto* bundlePointer = bundle.get();
        const auto task = taskFor(std::move(bundle));
        const Failure failure = failureOf(*task);
        ASSERT_EQ(failure.kind, Failure::None) << failure.message;
        EXPECT_EQ(bundlePointer->timeout, "360000000000");

        const FakeProgram::Call call = java.onlyCall();
        std::vector<std::string> expected = {"-jar", jar, "--no-control", "--qos-config"};
        if (c.parameterList) expected.push_back(*c.parameterList);
        EXPECT_EQ(call.arguments, expected);
        EXPECT_EQ(call.input, "");
        EXPECT_FALSE(fs::exists(marker));
        if (c.parameterList) {
            // It is JSON, and gives back the values as they were.
            const boost::json::value parsed = boost::json::parse(*c.parameterList);
            EXPECT_EQ(parsed.as_array().size(), c.configurations.size());
            EXPECT_EQ(parsed.at(0).at("params").at("host").as_string(), c.configurations[0]->host.c_str());
            EXPECT_EQ(parsed.at(0).at("token").as_string(), token);
        }
    }
}

TEST(OldJavaTask, KeepsTheTextBetweenTheMarkers) {
    const TempDir scratch;
    struct Case {
        const char* name;
        const char* output;
        const char* rawResult;
    };
    const Case cases[] = {
        {"array on its own lines", "log line\n---QOS_RESULT---\n[{\"a\": 1},\n{\"b\": 2}]\n---/QOS_RESULT---\nlater\n",
         "[{\"a\": 1},{\"b\": 2}]"},
        {"both markers on one line", "x---QOS_RESULT---[1]---/QOS_RESULT---y\n[2]\nz---/QOS_RESULT---w\nlast\n",
         "[1]---/QOS_RESULT---y[2]z"},
        {"no start marker", "just logging\n[1]\n", ""},
        {"no end marker", "---QOS_RESULT---\n[1,\n2]\n", "[1,2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = scratch / "output";
        testing::writeWholeFile(output, c.output);
        FakeProgram java(FakeProgramSearchPath::directory(), "java", printsOutput(output.string()));
        EmailTaskConfiguration email;
        const auto task = taskFor(bundleOf({&email}));
        task->runTask();
        EXPECT_EQ(task->status, TASK_STATUS_OK);
        const auto result = task->getResult();
        const auto* java_result = dynamic_cast<const JavaTaskResult*>(result.get());
        ASSERT_NE(java_result, nullptr);
        EXPECT_EQ(java_result->raw_result, c.rawResult);
        // Its base members stay empty.
        EXPECT_EQ(java_result->status, "");
        EXPECT_EQ(java_result->objective_task_type, "");
        EXPECT_EQ(java_result->start_time_ns, 0U);
    }

    FakeProgram java(FakeProgramSearchPath::directory(), "java",
                     printsOutput(engine_testing::fixture("programs/java-client-output.txt").string()));
    EmailTaskConfiguration email;
    BrowsertimeTaskConfiguration browsertime;
    const auto task = taskFor(bundleOf({&email, &browsertime}));
    task->runTask();
    const auto result = task->getResult();
    EXPECT_EQ(dynamic_cast<const JavaTaskResult&>(*result).raw_result,
              engine_testing::golden("java-client-raw-result.json"));
}

TEST(OldJavaTask, FailuresGiveTheirOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> body;  // of the fake java; no value: no java at all
        std::string message;
    };
    const Case cases[] = {
        // xargs stands between: the client's 1 to 125 all come back as 123.
        {"the client fails", std::string("echo ---QOS_RESULT---; echo '[]'; exit 2"), "cmd failed with exit code 123"},
        {"no java", std::nullopt, "cmd failed with exit code 127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeProgram> java;
        if (c.body) java.emplace(FakeProgramSearchPath::directory(), "java", *c.body);
        EmailTaskConfiguration email;
        const Failure failure = failureOf(*taskFor(bundleOf({&email})));
        EXPECT_EQ(failure.kind, Failure::Task);
        EXPECT_EQ(failure.message, c.message);

        const auto task = taskFor(bundleOf({&email}));
        task->runTask();
        EXPECT_EQ(task->status, TASK_STATUS_ERROR);
        EXPECT_EQ(task->getResult(), nullptr);
    }
}

TEST(OldJavaTask, TokenStaysOutOfTheLogs) {
    const ClientToken tokenGuard(token);
    FakeProgram java(FakeProgramSearchPath::directory(), "java", "echo ---QOS_RESULT---; echo '[]'");
    const ScopedLogCapture taskLog("OldJavaTask");
    const ScopedLogCapture runnerLog("CommandLineHelper");
    EmailTaskConfiguration email;
    email.qostest = "EMAIL";
    const auto task = taskFor(bundleOf({&email}));
    ASSERT_EQ(failureOf(*task).kind, Failure::None);
    ASSERT_NE(java.onlyCall().arguments.back().find(tokenInJson), std::string::npos);

    const std::string secret = "bXlzZWNyZXRzaWduYXR1cmUxMjM0NTY3OD";
    EXPECT_FALSE(taskLog->containsSubstring(secret));
    EXPECT_FALSE(runnerLog->containsSubstring(secret));
    EXPECT_TRUE(taskLog->has(Poco::Message::PRIO_DEBUG,
                             "Executing java with cmdline: java -jar '/usr/bin/KWIVClient.jar' --no-control --qos-config "
                             R"('[{"params":{"concurrency_group":0,"qostest":"EMAIL","qos_test_uid":"","timeout":"10000000000","host":"","server_port":"443","server_addr":""},"token":"***"}]')"))
        << taskLog->texts().front();
    EXPECT_TRUE(taskLog->has(Poco::Message::PRIO_INFORMATION, "cmdResult []"));
}

}  // namespace
}  // namespace tervane::measurement_library
