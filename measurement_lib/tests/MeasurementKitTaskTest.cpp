// The miniooni tasks over a fake miniooni: what it is started with, what the
// report gets of its measurement, and how the task fails.

#include "tasks/MeasurementKitTask.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EngineTaskTesting.h"
#include "helper/MeasurementKitHelper.h"
#include "helper/TemporaryFileHelper.h"
#include "support/Eventually.h"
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

using Creator = std::unique_ptr<BaseTask> (*)(TaskConfiguration*);
using Predicate = bool (*)(TaskConfiguration*);

struct Instance {
    const char* constant;
    const char* taskType;
    const char* testName;
    Predicate accepts;
    Creator create;
};

const Instance instances[] = {
    {TASK_MKIT_DASH, "MKIT_DASH", "dash", &MeasurementKitDashTask::canHandleTestRequest,
     &MeasurementKitDashTask::createInstance},
    {TASK_MKIT_FACEBOOK_MESSENGER, "MKIT_FACEBOOK_MESSENGER", "facebook_messenger",
     &MeasurementKitFacebookMessengerTask::canHandleTestRequest, &MeasurementKitFacebookMessengerTask::createInstance},
    {TASK_MKIT_NDT, "MKIT_NDT", "ndt", &MeasurementKitNdtTask::canHandleTestRequest,
     &MeasurementKitNdtTask::createInstance},
    {TASK_MKIT_TELEGRAM, "MKIT_TELEGRAM", "telegram", &MeasurementKitTelegramTask::canHandleTestRequest,
     &MeasurementKitTelegramTask::createInstance},
    {TASK_MKIT_WHATSAPP, "MKIT_WHATSAPP", "whatsapp", &MeasurementKitWhatsappTask::canHandleTestRequest,
     &MeasurementKitWhatsappTask::createInstance},
    {TASK_MKIT_WEB_CONNECTIVITY, "MKIT_WEB_CONNECTIVITY", "web_connectivity",
     &MeasurementKitWebConnectivityTask::canHandleTestRequest, &MeasurementKitWebConnectivityTask::createInstance},
};

const Instance& instanceFor(const std::string& taskType) {
    for (const Instance& instance : instances) {
        if (taskType == instance.taskType) return instance;
    }
    throw std::invalid_argument("no instance for " + taskType);
}

std::unique_ptr<MeasurementKitTaskConfiguration> mkitConfiguration(const std::string& taskType,
                                                                   const std::string& uid,
                                                                   const std::string& input = "",
                                                                   const std::string& timeout = "10000000000") {
    auto configuration = std::make_unique<MeasurementKitTaskConfiguration>();
    configuration->qostest = taskType;
    configuration->qos_test_uid = uid;
    configuration->input = input;
    configuration->timeout = timeout;
    return configuration;
}

// Records, beside each call, the result file it was told to write and the
// access mode of the folder that file lies in; then runs `then`.
std::string miniooniBody(const std::string& then) {
    return "out=\n"
           "while [ $# -gt 0 ]; do\n"
           "    case $1 in -o) out=$2; shift ;; esac\n"
           "    shift\n"
           "done\n"
           "printf '%s' \"$out\" > \"$call/result-file\"\n"
           "stat -c %a \"$(dirname \"$out\")\" > \"$call/folder-mode\"\n" +
           then;
}

std::string writesMeasurement(const fs::path& measurement) {
    return miniooniBody("cat " + shellWord(measurement.string()) + " > \"$out\"\n");
}

// A fake miniooni in a folder of the test, named as the runner configuration names it.
class FakeMiniooni {
public:
    explicit FakeMiniooni(const std::string& body, const std::string& folder = "bin")
        : binDirectory(directory / folder), program((fs::create_directories(binDirectory), binDirectory), "miniooni", body),
          executors({{"MEASUREMENT_KIT", program.path().string()}}) {}

    // The result file and its folder's mode, as the only call saw them.
    std::string resultFile() const { return callFile("result-file"); }
    std::string folderMode() const { return callFile("folder-mode"); }

    TempDir directory;
    fs::path binDirectory;
    FakeProgram program;
    ScopedExecutors executors;

private:
    std::string callFile(const std::string& name) const {
        const auto folders = program.callFolders();
        return folders.empty() ? std::string() : testing::readWholeFile(folders.front() / name);
    }
};

bool isRegisteredTemporaryPath(const fs::path& path) {
    for (const auto& registered : TemporaryFileHelper::registeredPaths()) {
        if (registered == path) return true;
    }
    return false;
}

TEST(MeasurementKitTask, EachInstanceTakesItsOwnTaskTypeWithCase) {
    for (const Instance& instance : instances) {
        SCOPED_TRACE(instance.constant);
        for (const Instance& other : instances) {
            auto configuration = mkitConfiguration(other.taskType, "1");
            EXPECT_EQ(instance.accepts(configuration.get()), &instance == &other) << other.taskType;
        }
        std::string lower = instance.taskType;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_FALSE(instance.accepts(mkitConfiguration(lower, "1").get()));
        EXPECT_FALSE(instance.accepts(mkitConfiguration(std::string(" ") + instance.taskType, "1").get()));
        EXPECT_FALSE(instance.accepts(nullptr));
        // The right task type on a configuration of another class.
        TcpTaskConfiguration tcp;
        tcp.qostest = instance.taskType;
        EXPECT_FALSE(instance.accepts(&tcp));

        auto configuration = mkitConfiguration(instance.taskType, "1");
        const auto task = instance.create(configuration.get());
        EXPECT_EQ(task->name(), instance.constant);
        EXPECT_EQ(task->configuration, configuration.get());
        EXPECT_FALSE(task->hasControlServerConnection());
    }
    EXPECT_FALSE(MeasurementKitDashTask::canHandleTestRequest(mkitConfiguration("MKIT_", "1").get()));
}

TEST(MeasurementKitHelper, TestNameAndResultFileName) {
    EXPECT_EQ(MeasurementKitHelper::testName("MKIT_WEB_CONNECTIVITY"), "web_connectivity");
    EXPECT_EQ(MeasurementKitHelper::testName("MKIT_DASH"), "dash");
    EXPECT_EQ(MeasurementKitHelper::testName("NOSEPARATOR"), "noseparator");
    EXPECT_EQ(MeasurementKitHelper::resultFileName("17"), "ooni_result_17.json");
    EXPECT_EQ(MeasurementKitHelper::resultFileName("../a/b"), "ooni_result_.._a_b.json");
}

// The argument lists miniooni receives, one configuration per row.
TEST(MeasurementKitTask, StartsMiniooniWithItsTestAndAPrivateResultFile) {
    const TempDir scratch;
    const std::string marker = (scratch / "ran").string();
    struct Case {
        const char* name;
        const char* taskType;
        std::string uid;
        std::string input;
        const char* folder;  // of the fake program, below the test's own
        std::vector<std::string> before;  // the arguments before the result file
        std::vector<std::string> after;   // and after it
        const char* fileName;
    };
    const Case cases[] = {
        {"dash, no input", "MKIT_DASH", "17", "", "bin", {"-y", "-n", "-o"}, {"dash"}, "ooni_result_17.json"},
        {"web connectivity with an address", "MKIT_WEB_CONNECTIVITY", "18", "https://example.org/?a=1&b=2", "bin",
         {"-y", "-n", "-o"}, {"-i", "https://example.org/?a=1&b=2", "web_connectivity"}, "ooni_result_18.json"},
        {"input with shell code stays one argument", "MKIT_TELEGRAM", "19", "x'; touch " + marker + "; echo '$(id)`id`",
         "bin", {"-y", "-n", "-o"}, {"-i", "x'; touch " + marker + "; echo '$(id)`id`", "telegram"},
         "ooni_result_19.json"},
        {"uid with slashes names a file in the folder", "MKIT_NDT", "../../etc/x", "", "bin", {"-y", "-n", "-o"},
         {"ndt"}, "ooni_result_.._.._etc_x.json"},
        {"executable path with a blank and a quote", "MKIT_WHATSAPP", "20", "", "Program's Files",
         {"-y", "-n", "-o"}, {"whatsapp"}, "ooni_result_20.json"},
    };
    const fs::path measurement = engine_testing::fixture("programs/miniooni-web-connectivity.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMiniooni miniooni(writesMeasurement(measurement), c.folder);
        const auto configuration = mkitConfiguration(c.taskType, c.uid, c.input);
        const auto task = instanceFor(c.taskType).create(configuration.get());
        const Failure failure = failureOf(*task);
        ASSERT_EQ(failure.kind, Failure::None) << failure.message;

        const FakeProgram::Call call = miniooni.program.onlyCall();
        const fs::path file = miniooni.resultFile();
        std::vector<std::string> expected = c.before;
        expected.push_back(file.string());
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(call.arguments, expected);
        EXPECT_EQ(call.input, "");
        EXPECT_FALSE(fs::exists(marker));

        // A folder of its own in the temporary directory, for this user only,
        // gone with everything in it once the task has run.
        EXPECT_EQ(file.filename(), c.fileName);
        EXPECT_EQ(file.parent_path().parent_path(), fs::temp_directory_path());
        EXPECT_EQ(file.parent_path().filename().string().rfind("vyl-mkit-", 0), 0U) << file;
        EXPECT_EQ(miniooni.folderMode(), "700\n");
        EXPECT_FALSE(fs::exists(file.parent_path()));
        EXPECT_FALSE(isRegisteredTemporaryPath(file.parent_path()));
    }
}

TEST(MeasurementKitTask, ReportGetsTheStrippedMeasurement) {
    FakeMiniooni miniooni(writesMeasurement(engine_testing::fixture("programs/miniooni-web-connectivity.json")));
    auto configuration = mkitConfiguration("MKIT_WEB_CONNECTIVITY", "42", "https://example.org/");
    configuration->concurrency_group = 3;
    const auto task = MeasurementKitWebConnectivityTask::createInstance(configuration.get());
    task->runTask();
    ASSERT_EQ(task->status, TASK_STATUS_OK);
    const std::unique_ptr<TaskResult> result = task->getResult();
    auto* mkit = dynamic_cast<BaseMeasurementKitResult*>(result.get());
    ASSERT_NE(mkit, nullptr);
    ASSERT_NE(mkit->mkit_result, nullptr);
    EXPECT_EQ(mkit->mkit_status, "OK");
    // Compact, every object's members sorted.
    EXPECT_EQ(mkit->mkit_result->result.rfind(R"({"annotations":{"engine_name":"ooniprobe-engine","platform":"linux"},)", 0), 0U)
        << mkit->mkit_result->result;
    EXPECT_EQ(engine_testing::reportedJson(*result), engine_testing::golden("mkit-web-connectivity.json"));
}

TEST(MeasurementKitTask, FailuresAndOddOutputGiveTheirOutcomes) {
    struct Case {
        const char* name;
        std::string body;  // of the fake miniooni; empty: no miniooni at all
        std::string timeout;
        Failure::Kind failure;
        std::string message;
        int32_t status;
        std::optional<std::string> mkitResult;  // no value: absent
        std::string reported;                    // "mkit_result" as the report writes it
    };
    const Case cases[] = {
        {"miniooni fails: its measurement is not printed", miniooniBody("echo '{}' > \"$out\"; exit 3\n"),
         "10000000000", Failure::Task, "cmd failed with exit code 3", TASK_STATUS_ERROR, std::nullopt, "null"},
        {"no miniooni", "", "10000000000", Failure::Task, "cmd failed with exit code 127", TASK_STATUS_ERROR,
         std::nullopt, "null"},
        {"time-out", miniooniBody("sleep 30\n"), "300000000", Failure::Timeout, "TIMEOUT", TASK_STATUS_TIMEOUT,
         std::nullopt, "null"},
        {"log lines before the measurement: kept as they came",
         miniooniBody("echo '[info] starting'; echo '{\"b\": 1}' > \"$out\"\n"), "10000000000", Failure::None, "",
         TASK_STATUS_OK, R"([info] starting{"b": 1})", "null"},
        {"empty output is no JSON", miniooniBody(": > \"$out\"\n"), "10000000000", Failure::None, "", TASK_STATUS_OK,
         "", "null"},
        {"no test keys: still sorted and compact", miniooniBody("printf '{\"z\": [1, 2],\\n \"a\": {\"y\": 1, \"x\": 2}}' > \"$out\"\n"),
         "10000000000", Failure::None, "", TASK_STATUS_OK, R"({"a":{"x":2,"y":1},"z":[1,2]})",
         R"({"a":{"x":2,"y":1},"z":[1,2]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeMiniooni> miniooni;
        std::optional<ScopedExecutors> missing;
        TempDir nowhere;
        if (c.body.empty()) {
            missing.emplace(std::map<std::string, std::string>{{"MEASUREMENT_KIT", (nowhere / "miniooni").string()}});
        } else {
            miniooni.emplace(c.body);
        }
        const auto configuration = mkitConfiguration("MKIT_DASH", "7", "", c.timeout);

        const auto direct = MeasurementKitDashTask::createInstance(configuration.get());
        const auto start = std::chrono::steady_clock::now();
        const Failure failure = failureOf(*direct);
        // A program not ended at the time-out runs its 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(10s, 20s));
        EXPECT_EQ(failure.kind, c.failure) << failure.message;
        EXPECT_EQ(failure.message, c.message);
        if (miniooni && !miniooni->resultFile().empty()) {
            EXPECT_FALSE(fs::exists(fs::path(miniooni->resultFile()).parent_path()));
        }

        const auto task = MeasurementKitDashTask::createInstance(configuration.get());
        task->runTask();
        EXPECT_EQ(task->status, c.status);
        const std::unique_ptr<TaskResult> result = task->getResult();
        auto* mkit = dynamic_cast<BaseMeasurementKitResult*>(result.get());
        ASSERT_NE(mkit, nullptr);
        EXPECT_EQ(mkit->mkit_status, taskStatusText(c.status));
        if (c.mkitResult) {
            ASSERT_NE(mkit->mkit_result, nullptr);
            EXPECT_EQ(mkit->mkit_result->result, *c.mkitResult);
        } else {
            EXPECT_EQ(mkit->mkit_result, nullptr);
        }
        const boost::json::value reported = boost::json::value_from(static_cast<const TaskResult*>(result.get()));
        EXPECT_EQ(BoostJsonHelper::serialize(reported.at("mkit_result")), c.reported);
    }
}

// The runner then keeps no result for the task.
TEST(MeasurementKitTask, TimeOutThatIsNoNumberFailsTheTaskAndItsResult) {
    FakeMiniooni miniooni(miniooniBody(""));
    const auto configuration = mkitConfiguration("MKIT_DASH", "7", "", "soon");
    const auto direct = MeasurementKitDashTask::createInstance(configuration.get());
    const Failure failure = failureOf(*direct);
    EXPECT_EQ(failure.kind, Failure::Other);
    EXPECT_EQ(failure.message, "stoll");
    EXPECT_TRUE(miniooni.program.calls().empty());

    const auto task = MeasurementKitDashTask::createInstance(configuration.get());
    task->runTask();
    EXPECT_EQ(task->status, TASK_STATUS_ERROR);
    EXPECT_THROW(task->getResult(), std::invalid_argument);
}

TEST(MeasurementKitTask, MeasurementOfTheWrongShapeFailsTheResult) {
    const char* shapes[] = {
        R"([1, 2])",
        R"({"test_keys": {"requests": [1]}})",
        R"({"test_keys": {"tls_handshakes": ["x"]}})",
    };
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        FakeMiniooni miniooni(miniooniBody("printf '%s' " + shellWord(shape) + " > \"$out\"\n"));
        const auto configuration = mkitConfiguration("MKIT_NDT", "8");
        const auto task = MeasurementKitNdtTask::createInstance(configuration.get());
        task->runTask();
        EXPECT_EQ(task->status, TASK_STATUS_OK);
        EXPECT_THROW(task->getResult(), std::exception);
    }
}

TEST(MeasurementKitTask, ChildLeftBehindIsKilledWhenTheTaskEnds) {
    FakeMiniooni miniooni(miniooniBody(
        "sleep 60 < /dev/null > /dev/null 2>&1 &\n"
        "echo $! > \"$call/child\"\n"
        "echo '{\"ok\": true}' > \"$out\"\n"));
    const auto configuration = mkitConfiguration("MKIT_DASH", "9");
    const auto task = MeasurementKitDashTask::createInstance(configuration.get());
    task->runTask();
    ASSERT_EQ(task->status, TASK_STATUS_OK);

    const auto folders = miniooni.program.callFolders();
    ASSERT_EQ(folders.size(), 1U);
    const pid_t child = static_cast<pid_t>(std::stol(testing::readWholeFile(folders.front() / "child")));
    // Signal 0 only asks whether the process is still there.
    EXPECT_TRUE(testing::eventually([child] { return ::kill(child, 0) != 0; })) << "child " << child << " still runs";
}

TEST(MeasurementKitHelper, StripsBodiesHeadersAndCertificatesAndSortsMembers) {
    struct Case {
        const char* name;
        const char* measurement;
        const char* stripped;
    };
    const Case cases[] = {
        {"requests and handshakes",
         R"({"test_keys": {"requests": [{"request": {"headers_list": [], "url": "u", "body": "kept"},
             "response": {"body": "gone", "headers_list": [], "code": 200}}],
             "tls_handshakes": [{"peer_certificates": [], "server_name": "s"}], "other": 1}, "b": 2, "a": 1})",
         R"({"a":1,"b":2,"test_keys":{"other":1,"requests":[{"request":{"body":"kept","url":"u"},"response":{"code":200}}],"tls_handshakes":[{"server_name":"s"}]}})"},
        {"request and response that are no objects stay",
         R"({"test_keys": {"requests": [{"request": null, "response": "x", "headers_list": 1}]}})",
         R"({"test_keys":{"requests":[{"headers_list":1,"request":null,"response":"x"}]}})"},
        {"lists that are no arrays stay", R"({"test_keys": {"requests": {"body": 1}, "tls_handshakes": 3}})",
         R"({"test_keys":{"requests":{"body":1},"tls_handshakes":3}})"},
        {"test keys that are no object", R"({"test_keys": [{"body": 1}]})", R"({"test_keys":[{"body":1}]})"},
        {"bodies outside test keys stay", R"({"body": "b", "response": {"body": 1}})",
         R"({"body":"b","response":{"body":1}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MeasurementKitHelper::stripMeasurement(c.measurement), c.stripped);
    }

    EXPECT_THROW(MeasurementKitHelper::stripMeasurement(""), MeasurementKitSyntaxError);
    EXPECT_THROW(MeasurementKitHelper::stripMeasurement("{\"a\": "), MeasurementKitSyntaxError);
    EXPECT_THROW(MeasurementKitHelper::stripMeasurement("{\"s\": \"a\xff\"}"), MeasurementKitSyntaxError);
    const std::string deep = std::string(MeasurementKitHelper::maxMeasurementDepth + 1, '[') +
                             std::string(MeasurementKitHelper::maxMeasurementDepth + 1, ']');
    EXPECT_THROW(MeasurementKitHelper::stripMeasurement("{\"a\":" + deep + "}"), MeasurementKitSyntaxError);
    const std::string deepEnough = std::string(MeasurementKitHelper::maxMeasurementDepth - 1, '[') +
                                   std::string(MeasurementKitHelper::maxMeasurementDepth - 1, ']');
    EXPECT_EQ(MeasurementKitHelper::stripMeasurement("{\"a\":" + deepEnough + "}"), "{\"a\":" + deepEnough + "}");
    EXPECT_THROW(MeasurementKitHelper::stripMeasurement("7"), std::exception);
}

}  // namespace
}  // namespace tervane::measurement_library
