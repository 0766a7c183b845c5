// vyl-measure, the program a user runs, against the loopback controller peer
// with a control document that holds every kind of task that runs an outside
// program: the report it posts carries each one's result. The outside
// programs are fakes on the search path of vyl-measure.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/ControllerPeer.h"
#include "support/FakeProgram.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tervane::testing::ControllerPeer;
using tervane::testing::FakeProgram;
using tervane::testing::readWholeFile;
using tervane::testing::shellWord;
using tervane::testing::TempDir;
using tervane::testing::writeWholeFile;

fs::path fixture(const std::string& name) { return fs::path(VYL_FIXTURE_DIR) / name; }

constexpr const char* agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
constexpr const char* token = "123e4567-e89b-12d3-a456-426614174000_1700000000_bXlzZWNyZXRzaWduYXR1cmUxMjM0NTY3OD=";

struct Exit {
    bool ended = false;
    int status = -1;
};

// Runs `arguments` with `environment`, its output into `log`, for at most
// `bound`; a run that outlives it is killed (it is our own child).
Exit runProgram(std::vector<std::string> arguments, std::vector<std::string> environment, const fs::path& log,
                std::chrono::seconds bound) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << arguments[0] << ": " << rc;
        return {};
    }
    Exit exit;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (::waitpid(pid, &exit.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &exit.status, 0);
            return exit;
        }
        std::this_thread::sleep_for(20ms);
    }
    exit.ended = true;
    return exit;
}

// The environment of this test with `directory` first on the search path.
std::vector<std::string> environmentWithPath(const fs::path& directory) {
    std::vector<std::string> environment;
    std::string path = "/usr/bin:/bin";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("PATH=", 0) == 0) {
            path = text.substr(5);
        } else {
            environment.push_back(text);
        }
    }
    environment.push_back("PATH=" + directory.string() + ":" + path);
    return environment;
}

std::optional<json> postedReport(const ControllerPeer& peer) {
    for (const auto& request : peer.requests()) {
        if (request.resource == ControllerPeer::Resource::Collector) return json::parse(request.body);
    }
    return std::nullopt;
}

// The sub-results of the report, by their kind.
std::vector<json> subResults(const json& report, const std::string& kind) {
    std::vector<json> found;
    for (const auto& entry : report.at("result")) {
        for (const auto& sub : entry.at("results")) {
            if (sub.value("deserialize_type", "") == kind) found.push_back(sub);
        }
    }
    return found;
}

TEST(VylMeasure, ControlDocumentWithEveryOutsideProgramTaskIsMeasuredAndReported) {
    ControllerPeer::Options options;
    options.controlDocumentFile = fixture("control-engine-tasks.json");
    ControllerPeer peer(options);
    peer.setAnswer("GET", "/program/load", 200, "load: 0.42", "text/plain");

    TempDir directory;
    const fs::path bin = directory / "bin";
    fs::create_directories(bin);
    const FakeProgram miniooni(bin, "miniooni",
                               "out=\n"
                               "while [ $# -gt 0 ]; do case $1 in -o) out=$2; shift ;; esac; shift; done\n"
                               "printf '%s' \"$out\" > \"$call/result-file\"\n"
                               "cat " + shellWord(fixture("programs/miniooni-web-connectivity.json").string()) +
                                   " > \"$out\"\n");
    const FakeProgram speedtest(bin, "speedtest", "cat " + shellWord(fixture("programs/speedtest-result.json").string()));
    const FakeProgram java(bin, "java", "cat " + shellWord(fixture("programs/java-client-output.txt").string()));
    const fs::path tokenFile = directory / "token";
    writeWholeFile(tokenFile, std::string(token) + "\n");
    fs::permissions(tokenFile, fs::perms::owner_read | fs::perms::owner_write);

    const Exit exit = runProgram(
        {VYL_MEASURE, "--controller", peer.controllerUrl(), "--agent-uuid", agentUuid, "--executor",
         "MEASUREMENT_KIT=" + miniooni.path().string(), "--executor", "OOKLA_SPEEDTEST_CLI=" + speedtest.path().string(),
         "--java-client-token-file", tokenFile.string(), "--log-level", "7"},
        environmentWithPath(bin), directory / "vyl-measure.log", 90s);
    const std::string log = readWholeFile(directory / "vyl-measure.log");
    ASSERT_TRUE(exit.ended) << log;
    ASSERT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0) << log;
    // The token went to the client, and into no log line.
    EXPECT_EQ(log.find("bXlzZWNyZXRzaWduYXR1cmUxMjM0NTY3OD"), std::string::npos);

    const auto report = postedReport(peer);
    ASSERT_TRUE(report.has_value()) << log;

    // Program tasks: one sub-result each.
    std::map<std::string, json> programs;
    for (const auto& sub : subResults(*report, "program_task_result")) {
        programs[sub.at("result").at("task_name")] = sub.at("result");
    }
    ASSERT_EQ(programs.size(), 4U) << report->dump(1);
    EXPECT_EQ(programs["PROGRAM_SERVER_LOAD"].at("result"), "OK");
    EXPECT_EQ(programs["PROGRAM_SERVER_LOAD"].at("output"), "load: 0.42");
    EXPECT_EQ(programs["PROGRAM_SERVER_TRACEROUTE"].at("result"), "ERROR");  // the peer has nothing there: 404
    EXPECT_EQ(programs["PROGRAM_CLIENT_SYSINFO"].at("result"), "OK");
    const std::string profile = programs["PROGRAM_CLIENT_SYSINFO"].at("output");
    for (const char* overview : {"Software:", "Hardware:", "Memory:", "Storage:", "Network:", "Firewall:"}) {
        EXPECT_NE(profile.find(overview), std::string::npos) << overview;
    }
    EXPECT_EQ(programs["PROGRAM_ECHO"].at("output"), "program-echo-output\n");

    // The QoS objectives: miniooni, the Speedtest client, the older Java
    // client's list in place of its placeholder, the command line.
    const auto qos = subResults(*report, "qos_result");
    ASSERT_EQ(qos.size(), 1U);
    std::map<std::string, json> byUid;
    std::vector<json> javaEntries;
    for (const auto& result : qos[0].at("results")) {
        if (result.contains("qos_test_uid")) {
            byUid[result.at("qos_test_uid")] = result;
        } else {
            javaEntries.push_back(result);
        }
    }
    const json golden = json::parse(readWholeFile(fixture("results/mkit-web-connectivity.json")));
    for (const char* uid : {"9101", "9102"}) {
        SCOPED_TRACE(uid);
        ASSERT_TRUE(byUid.count(uid));
        EXPECT_EQ(byUid[uid].at("status"), "OK");
        EXPECT_EQ(byUid[uid].at("mkit_status"), "OK");
        EXPECT_EQ(byUid[uid].at("mkit_result"), golden.at("mkit_result"));
    }
    const json speedtestResult = json::parse(readWholeFile(fixture("programs/speedtest-result.json")));
    ASSERT_TRUE(byUid.count("9103"));
    EXPECT_EQ(byUid["9103"].at("ookla_speedtest_cli_result"), speedtestResult);
    ASSERT_TRUE(byUid.count("9104"));
    EXPECT_EQ(byUid["9104"].at("ookla_speedtest_embedded_result"), speedtestResult);
    ASSERT_TRUE(byUid.count("9107"));
    EXPECT_EQ(byUid["9107"].at("result_string"), "cmd-task");
    EXPECT_EQ(javaEntries, json::parse(readWholeFile(fixture("results/java-client-raw-result.json"))).get<std::vector<json>>());

    // What the programs were started with.
    std::vector<std::vector<std::string>> miniooniTests;
    for (const auto& call : miniooni.calls()) {
        ASSERT_GE(call.arguments.size(), 5U);
        EXPECT_EQ(std::vector<std::string>(call.arguments.begin(), call.arguments.begin() + 3),
                  (std::vector<std::string>{"-y", "-n", "-o"}));
        miniooniTests.emplace_back(call.arguments.begin() + 4, call.arguments.end());
    }
    std::sort(miniooniTests.begin(), miniooniTests.end());
    EXPECT_EQ(miniooniTests, (std::vector<std::vector<std::string>>{{"-i", "https://example.org/", "web_connectivity"},
                                                                   {"dash"}}));
    for (const auto& folder : miniooni.callFolders()) {
        EXPECT_FALSE(fs::exists(fs::path(readWholeFile(folder / "result-file")).parent_path()));
    }
    std::vector<std::vector<std::string>> speedtestCalls;
    for (const auto& call : speedtest.calls()) speedtestCalls.push_back(call.arguments);
    std::sort(speedtestCalls.begin(), speedtestCalls.end());
    const std::vector<std::string> fixed = {"--accept-license", "--accept-gdpr", "-P", "8", "-f", "json"};
    std::vector<std::string> withServer = fixed;
    withServer.insert(withServer.end(), {"-s", "1234"});
    EXPECT_EQ(speedtestCalls, (std::vector<std::vector<std::string>>{fixed, withServer}));

    const FakeProgram::Call javaCall = java.onlyCall();
    ASSERT_EQ(javaCall.arguments.size(), 5U);
    EXPECT_EQ(std::vector<std::string>(javaCall.arguments.begin(), javaCall.arguments.begin() + 4),
              (std::vector<std::string>{"-jar", "/usr/bin/KWIVClient.jar", "--no-control", "--qos-config"}));
    const json parameters = json::parse(javaCall.arguments[4]);
    ASSERT_EQ(parameters.size(), 2U);
    // In the order the document's objectives come in: by task type.
    EXPECT_EQ(parameters[0].at("params").at("qostest"), "BROWSERTIME");
    EXPECT_EQ(parameters[0].at("params").at("qos_test_uid"), "9106");
    EXPECT_EQ(parameters[1].at("params").at("qostest"), "EMAIL");
    EXPECT_EQ(parameters[1].at("params").at("qos_test_uid"), "9105");
    EXPECT_EQ(parameters[1].at("params").at("host"), "mail.example.net");
    for (const auto& entry : parameters) EXPECT_EQ(entry.at("token"), token);
}

}  // namespace
