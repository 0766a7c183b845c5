// vyl-measure, the program a user runs, against the loopback controller peer
// with a control document that holds every kind of task that runs an outside
// program: the report it posts carries each one's result. The outside
// programs are fakes on the search path of vyl-measure.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/ControllerPeer.h"
#include "support/Eventually.h"
#include "support/FakeProgram.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"
#include "SummaryLine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tervane::testing::ControllerPeer;
using tervane::testing::FakeProgram;
using tervane::testing::outcomeOf;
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

// Starts `arguments` with `environment`, its output into `log` (standard
// error into `errorLog` when one is given); -1 when it cannot be started.
// With `terminal` (a pseudo-terminal's path) it runs as at a shell's prompt: in
// a session of its own, that terminal its controlling one and its input.
pid_t startProgram(std::vector<std::string> arguments, std::vector<std::string> environment, const fs::path& log,
                   const std::optional<fs::path>& errorLog = std::nullopt, const std::string& terminal = "") {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (terminal.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
        // The session leader's first open of a terminal makes it the controlling one.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errorLog) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    } else {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << arguments[0] << ": " << rc;
        return -1;
    }
    return pid;
}

// Waits for our child `pid` for at most `bound` (room, so scaled); one that outlives it is killed.
Exit waitProgram(pid_t pid, std::chrono::milliseconds bound) {
    if (pid < 0) {
        return {};
    }
    Exit exit;
    const auto deadline = std::chrono::steady_clock::now() + tervane::testing::scaled(bound);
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

// Runs `arguments` with `environment`, its output into `log`, for at most
// `bound` (scaled); a run that outlives it is killed (it is our own child).
Exit runProgram(std::vector<std::string> arguments, std::vector<std::string> environment, const fs::path& log,
                std::chrono::seconds bound, const std::optional<fs::path>& errorLog = std::nullopt) {
    return waitProgram(startProgram(std::move(arguments), std::move(environment), log, errorLog), bound);
}

// A program the test started and waits for. When the test returns before it ended by itself (an
// ASSERT that failed, a wait that ran out), it is killed and reaped at once, and what it was
// running is ended by the steps handed to whenCutShort(), instead of running on to its own end.
class StartedProgram {
public:
    StartedProgram(std::vector<std::string> arguments, std::vector<std::string> environment, const fs::path& log,
                   const std::string& terminal = "")
        : pid_(startProgram(std::move(arguments), std::move(environment), log, std::nullopt, terminal)) {}
    ~StartedProgram() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (!endedByItself_) {
            for (const auto& end : cutShort_) end();
        }
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    pid_t pid() const { return pid_; }
    void whenCutShort(std::function<void()> end) { cutShort_.push_back(std::move(end)); }
    // Once only: the program is reaped.
    Exit wait(std::chrono::milliseconds bound) {
        waited_ = true;
        const Exit exit = waitProgram(pid_, bound);
        endedByItself_ = exit.ended;
        return exit;
    }

private:
    pid_t pid_;
    bool waited_ = false;
    bool endedByItself_ = false;
    std::vector<std::function<void()>> cutShort_;
};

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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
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
    // The report is taken; the server traceroute's program found nothing at its address.
    ASSERT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 3) << log;
    EXPECT_TRUE(contains(log, "\nTasks: 9 of 10 finished\n")) << log;
    EXPECT_EQ(outcomeOf(log, "PROGRAM_SERVER_TRACEROUTE"), "failed: its result is ERROR") << log;
    for (const char* label : {"PROGRAM_SERVER_LOAD", "MULTI_JAVA", "TASK_MKIT_DASH 9101", "OOKLA_SPEEDTEST_CLI 9103"}) {
        EXPECT_EQ(outcomeOf(log, label), "finished") << label << "\n" << log;
    }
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

// ---------------------------------------------------------------------------
// Hostile input and signals

// A control document in wire form: one QOS task with these commands (uids
// 7000, 7001, ...; in group 1 unless `groups` says otherwise), its report
// going to `collector`.
std::string documentWith(const std::vector<std::string>& commands, const std::string& collector,
                         const std::string& timeout = "10000000000", const std::vector<int>& groups = {}) {
    json objectives = json::array();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        objectives.push_back({{"qostest", "CMDLINE"}, {"qos_test_uid", std::to_string(7000 + i)},
                              {"concurrency_group", i < groups.size() ? groups[i] : 1}, {"timeout", timeout},
                              {"command", commands[i]}});
    }
    const json parameters = {{"deserialize_type", "qos_params"}, {"objectives", {{"CMDLINE", objectives}}}};
    const json option = {{"name", "qos_objectives"}, {"value", ""}, {"measurement-parameters", parameters}};
    const json collectorOption = {{"name", "result_collector_base_url"}, {"value", collector},
                                  {"measurement-parameters", nullptr}};
    const json document = {
        {"tasks", {{{"name", "QOS"}, {"program", ""}, {"option", {option}}}}},
        {"schedules",
         {{{"name", "main"}, {"start", "immediate"},
           {"action", {{{"name", "qos"}, {"task", "QOS"}, {"option", {collectorOption}}}}}}}}};
    return document.dump();
}

// The result strings of the command-line objectives of a report, by uid.
std::map<std::string, std::string> commandOutputs(const json& report) {
    std::map<std::string, std::string> outputs;
    for (const auto& qos : subResults(report, "qos_result")) {
        for (const auto& result : qos.at("results")) {
            if (result.is_object() && result.contains("result_string")) {
                outputs[result.at("qos_test_uid")] = result.at("result_string");
            }
        }
    }
    return outputs;
}

TEST(VylMeasureHostileInput, BadOptionValuesAndFilesAreRefusedWithAUsageMessage) {
    ControllerPeer peer;
    TempDir directory;
    const fs::path folder = directory / "folder";
    fs::create_directories(folder);
    const fs::path fifo = directory / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path start = directory / "start.json";
    writeWholeFile(start, json({{"controllerUrl", peer.controllerUrl()}, {"performQos", true},
                                {"overrideCollectorUrl", peer.collectorUrl() + "\r\nX-Injected: 1"}})
                              .dump());
    const std::string controller = peer.controllerUrl();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {"log level that is no number", {"--controller", controller, "--log-level", "abc"},
         "--log-level wants a number from 1 to 8, not \"abc\""},
        {"log level out of range", {"--controller", controller, "--log-level", "9"}, "--log-level wants a number"},
        {"log file in a missing folder", {"--controller", controller, "--log-file", (directory / "no/run.log").string()},
         "cannot write the log file " + (directory / "no/run.log").string() + ": No such file or directory"},
        {"agent identifier file that is a folder", {"--controller", controller, "--agent-uuid-file", folder.string()},
         "the agent identifier file " + folder.string() + " is not a regular file"},
        {"agent identifier file that is a FIFO", {"--controller", controller, "--agent-uuid-file", fifo.string()},
         "the agent identifier file " + fifo.string() + " is not a regular file"},
        {"control document that is a FIFO", {"--no-controller", "--control-document", fifo.string()},
         "the control document " + fifo.string() + " is not a regular file"},
        {"controller address with a line break", {"--controller", controller + "/\r\nX-Injected: 1"},
         "refused --controller " + controller + "/\\x0d\\x0aX-Injected: 1: the address holds a control character"},
        {"controller address of another scheme", {"--controller", "ftp://127.0.0.1/"},
         "refused --controller ftp://127.0.0.1/: the address is no http or https URL"},
        {"controller port out of range", {"--controller", "http://127.0.0.1:70000"},
         "refused --controller http://127.0.0.1:70000: the address's port 70000 is not a number from 1 to 65535"},
        {"collector port that is no number", {"--controller", controller, "--collector", "http://[::1]:8o/x"},
         "refused --collector http://[::1]:8o/x: the address's port 8o is not a number from 1 to 65535"},
        {"collector address with a line break", {"--controller", controller, "--collector", peer.collectorUrl() + "\n"},
         "refused --collector "},
        {"start request's collector with a line break", {"--controller", controller, "--start-parameters", start.string()},
         "refused the collector address " + peer.collectorUrl() + "\\x0d\\x0aX-Injected: 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {VYL_MEASURE};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Exit exit = runProgram(arguments, environmentWithPath(directory.path()), directory / "out.log", 20s);
        const std::string output = readWholeFile(directory / "out.log");
        ASSERT_TRUE(exit.ended) << output;
        EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 2) << output;
        EXPECT_NE(output.find("vyl-measure: " + c.message), std::string::npos) << output;
        EXPECT_NE(output.find("\nTry 'vyl-measure --help' for more information.\n"), std::string::npos) << output;
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(fs::is_empty(folder));
}

// What a hostile controller puts into a control document reaches no header,
// no second shell and no invalid JSON; secrets of the controller's address
// reach no output.
TEST(VylMeasureHostileInput, HostileDocumentsAndAddressesAreHandled) {
    TempDir directory;
    const std::string marker = (directory / "ran").string();
    const std::string password = "PASSWORD-5f3a1c";
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        std::string collectorSuffix;  // after the peer's collector address
        int status;
        std::map<std::string, std::string> outputs;  // of the posted report, by uid
        const char* printed;                          // a part of the program's output
    };
    const Case cases[] = {
        {"collector address that injects a header and a second request",
         {"echo ran"},
         "\r\nX-Injected: 1\r\n\r\nPOST /collector HTTP/1.1\r\nHost: x",
         1,
         {},
         "refused the collector address"},
        {"commands are read by one shell as given",
         {"echo '$(id -un)'", "echo '$(touch " + marker + ")'", R"(echo "q\"t")"},
         "",
         0,
         {{"7000", "$(id -un)"}, {"7001", "$(touch " + marker + ")"}, {"7002", "q\"t"}},
         "Measurement done"},
        {"output that is no UTF-8", {R"(printf 'a\377\376b')"}, "", 0, {{"7000", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"}},
         "Measurement done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer peer;
        peer.setControlDocumentText(
            documentWith(c.commands, peer.collectorUrl() + "?access_token=" + password + c.collectorSuffix));
        std::string controller = peer.controllerUrl();
        controller.insert(controller.find("//") + 2, "user:" + password + "@");
        const Exit exit = runProgram({VYL_MEASURE, "--controller", controller, "--agent-uuid", agentUuid},
                                     environmentWithPath(directory.path()), directory / "out.log", 60s);
        const std::string output = readWholeFile(directory / "out.log");
        ASSERT_TRUE(exit.ended) << output;
        EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == c.status) << output;
        EXPECT_NE(output.find(c.printed), std::string::npos) << output;
        EXPECT_EQ(output.find(password), std::string::npos) << output;
        for (const auto& request : peer.requests()) {
            EXPECT_FALSE(request.header("X-Injected").has_value());
        }
        const auto report = postedReport(peer);
        if (c.outputs.empty()) {
            EXPECT_FALSE(report.has_value());
        } else {
            ASSERT_TRUE(report.has_value()) << output;  // and it parsed
            EXPECT_EQ(commandOutputs(*report), c.outputs);
        }
    }
    EXPECT_FALSE(fs::exists(marker));
}

// A command line that touches `started`, then holds its task until the test
// writes `go` (30 s at the most).
std::string heldCommand(const fs::path& started, const fs::path& go) {
    return "touch " + shellWord(started.string()) + "; for i in $(seq 1 600); do [ -e " + shellWord(go.string()) +
           " ] && break; sleep 0.05; done";
}

// The state of process `pid` from /proc: 'Z' for a zombie, 0 when it is gone.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// A pseudo-terminal for a program started on it (StartedProgram's `terminal`): its Ctrl-C comes
// from the kernel, as a user's does. Outlives the program: a terminal gone hangs it up.
class Terminal {
public:
    Terminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname(master_) == nullptr) {
            throw std::runtime_error(std::string("no pseudo-terminal: ") + std::strerror(errno));
        }
        path_ = ::ptsname(master_);
    }
    ~Terminal() { ::close(master_); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    const std::string& path() const { return path_; }
    bool pressCtrlC() const { return ::write(master_, "\x03", 1) == 1; }

private:
    int master_;
    std::string path_;
};

// A shell of the test's, not the target's parent, that sends the target each signal it is told
// with kill(2), all from its one process, as timeout(1) does.
class SignalSender {
public:
    explicit SignalSender(pid_t target) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> all{"/bin/sh", "-c", "while read s; do kill -s \"$s\" \"$1\"; echo sent; done", "sh",
                                     std::to_string(target)};
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        answers_ = out[0];
        if (spawned != 0) throw std::runtime_error("cannot start /bin/sh");
    }
    ~SignalSender() {
        ::close(input_);  // its read ends, and so does it
        waitProgram(pid_, 5s);
        ::close(answers_);
    }
    SignalSender(const SignalSender&) = delete;
    SignalSender& operator=(const SignalSender&) = delete;

    // True once the shell has sent `signal`.
    bool send(int signal) {
        const std::string line = std::string(signal == SIGINT ? "INT" : "TERM") + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        std::string answer;
        const auto until = std::chrono::steady_clock::now() + tervane::testing::scaled(5s);
        while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd ready{answers_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char chunk[64];
            const ssize_t got = ::read(answers_, chunk, sizeof chunk);
            if (got <= 0) break;
            answer.append(chunk, static_cast<std::size_t>(got));
        }
        return answer == "sent\n";
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int answers_ = -1;
};

// True while `signal`, sent to the process `pid`, waits for it to take it.
bool pending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("ShdPnd:", 0) == 0) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
        }
    }
    return false;
}

// The first stop stops the run and waits for running tasks; a second one ends the program at
// once and kills the commands it started: a second Ctrl-C at the terminal, or a signal from
// another process. The first stop arriving again is no second one: the same signal from the
// process that sent it (timeout(1) signals the program and then its group) or passed on by the
// program's parent (a script relaying the stop it got). The second comes only once the program
// has said that it took the first, so that the two never merge into one.
TEST(VylMeasureSignals, ASecondStopEndsTheProgramAtOnceTheFirstArrivingAgainDoesNot) {
    enum class From { Terminal, Parent, OneProcess, AnotherProcess };
    struct Case {
        const char* name;
        From first;
        int firstSignal;
        From second;
        int secondSignal;
        bool sameStop;
    };
    const Case cases[] = {
        {"Ctrl-C twice at the terminal", From::Terminal, SIGINT, From::Terminal, SIGINT, false},
        {"SIGTERM twice from one process (timeout 60 vyl-measure)", From::OneProcess, SIGTERM, From::OneProcess,
         SIGTERM, true},
        {"SIGINT twice from one process (timeout -s INT)", From::OneProcess, SIGINT, From::OneProcess, SIGINT, true},
        {"SIGTERM from two processes", From::OneProcess, SIGTERM, From::AnotherProcess, SIGTERM, false},
        {"SIGINT, then SIGTERM from the same process", From::OneProcess, SIGINT, From::OneProcess, SIGTERM, false},
        {"Ctrl-C, passed on by the parent", From::Terminal, SIGINT, From::Parent, SIGINT, true},
        {"SIGTERM to the group, passed on by the parent", From::OneProcess, SIGTERM, From::Parent, SIGTERM, true},
        {"the parent's SIGINT, then another process's", From::Parent, SIGINT, From::OneProcess, SIGINT, false},
        {"Ctrl-C, then SIGINT from another process", From::Terminal, SIGINT, From::OneProcess, SIGINT, false},
    };
    std::string noTerminal;  // why the cases at a terminal could not run
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool onTerminal = c.first == From::Terminal || c.second == From::Terminal;
        std::optional<Terminal> terminal;
        try {
            if (onTerminal) terminal.emplace();
        } catch (const std::exception& error) {
            noTerminal = error.what();
            continue;
        }
        TempDir directory;
        const fs::path pidFile = directory / "pid";
        const fs::path go = directory / "go";
        ControllerPeer peer;
        // Holds its group until the test lets it go (60 s at most).
        peer.setControlDocumentText(documentWith({"echo $$ > " + shellWord(pidFile.string()) +
                                                  "; i=0; while [ ! -e " + shellWord(go.string()) +
                                                  " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done"},
                                                 peer.collectorUrl(), "60000000000"));
        StartedProgram measure({VYL_MEASURE, "--controller", peer.controllerUrl(), "--agent-uuid", agentUuid},
                               environmentWithPath(directory.path()), directory / "out.log",
                               terminal ? terminal->path() : "");
        const pid_t pid = measure.pid();
        ASSERT_GT(pid, 0);
        measure.whenCutShort([&] { writeWholeFile(go, ""); });
        ASSERT_TRUE(tervane::testing::eventually([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; },
                                                 20000ms));
        const pid_t command = std::stoi(readWholeFile(pidFile));
        std::optional<SignalSender> one, another;
        const auto send = [&](From from, int signal) {
            switch (from) {
                case From::Terminal: return terminal->pressCtrlC();
                case From::Parent: return ::kill(pid, signal) == 0;
                case From::OneProcess: return (one ? *one : one.emplace(pid)).send(signal);
                case From::AnotherProcess: return (another ? *another : another.emplace(pid)).send(signal);
            }
            return false;
        };
        ASSERT_TRUE(send(c.first, c.firstSignal));
        ASSERT_TRUE(tervane::testing::eventually(
            [&] { return contains(readWholeFile(directory / "out.log"), "stopping the measurement"); }))
            << readWholeFile(directory / "out.log");
        const auto second = std::chrono::steady_clock::now();
        ASSERT_TRUE(send(c.second, c.secondSignal));
        if (c.sameStop) {
            // Taken, and let be: the run still waits for its command.
            ASSERT_TRUE(tervane::testing::eventually([&] { return !pending(pid, c.secondSignal); }));
            int status = 0;
            EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << readWholeFile(directory / "out.log");
            writeWholeFile(go, "");
        }
        const Exit exit = measure.wait(30s);
        const std::string output = readWholeFile(directory / "out.log");
        ASSERT_TRUE(exit.ended) << output;
        EXPECT_FALSE(postedReport(peer).has_value());
        if (c.sameStop) {
            EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 128 + c.firstSignal)
                << exit.status << output;
            EXPECT_EQ(countOf(output, "stopping the measurement"), 1u) << output;
            EXPECT_FALSE(contains(output, "ending now")) << output;
            EXPECT_TRUE(contains(output, "No result: the measurement was stopped by the user after ")) << output;
            EXPECT_EQ(outcomeOf(output, "CMD 7000"), "finished: exit code 0") << output;
        } else {
            // Waiting for the running command would take up to its 60 s.
            EXPECT_LT(std::chrono::steady_clock::now() - second, tervane::testing::scaled(3s, 30s));
            EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 128 + c.secondSignal)
                << exit.status << output;
            EXPECT_TRUE(contains(output, "ending now (1 running command killed)")) << output;
            EXPECT_TRUE(tervane::testing::eventually([&] {
                const char state = processState(command);
                return state == 0 || state == 'Z';
            }));
        }
    }
    if (!noTerminal.empty()) GTEST_SKIP() << "the cases of a Ctrl-C at a terminal did not run: " << noTerminal;
}

// A stop kills the outside measurement programs the run started, which ends
// their tasks at once, and lets a running command line run to its end; the
// program says so when the stop comes.
TEST(VylMeasureSignals, AStopKillsTheOutsideMeasurementProgramsAndLetsCommandLinesRunOn) {
    TempDir directory;
    const fs::path bin = directory / "bin";
    fs::create_directories(bin);
    const fs::path started = directory / "started";
    const fs::path go = directory / "go";
    const FakeProgram miniooni(bin, "miniooni", "echo $$ > \"$call/pid\"\nexec sleep 60");
    // Well within its time-out.
    const std::string hold = heldCommand(started, go);
    const json objectives = {
        {"MKIT_DASH", {{{"qostest", "MKIT_DASH"}, {"qos_test_uid", "9101"}, {"concurrency_group", 1},
                        {"timeout", "60000000000"}}}},
        {"CMDLINE", {{{"qostest", "CMDLINE"}, {"qos_test_uid", "7000"}, {"concurrency_group", 1},
                      {"timeout", "60000000000"}, {"command", hold}}}},
    };
    ControllerPeer peer;
    const json parameters = {{"deserialize_type", "qos_params"}, {"objectives", objectives}};
    const json document = {
        {"tasks", {{{"name", "QOS"}, {"program", ""},
                    {"option", {{{"name", "qos_objectives"}, {"value", ""}, {"measurement-parameters", parameters}}}}}}},
        {"schedules", json::array()}};
    peer.setControlDocumentText(document.dump());
    const pid_t pid = startProgram({VYL_MEASURE, "--controller", peer.controllerUrl(), "--agent-uuid", agentUuid,
                                    "--collector", peer.collectorUrl(), "--executor",
                                    "MEASUREMENT_KIT=" + miniooni.path().string()},
                                   environmentWithPath(bin), directory / "out.log");
    ASSERT_GT(pid, 0);
    const auto minioonis = [&] { return miniooni.callFolders(); };
    ASSERT_TRUE(tervane::testing::eventually(
        [&] {
            const auto calls = minioonis();
            return fs::exists(started) && calls.size() == 1 && fs::exists(calls[0] / "pid") &&
                   fs::file_size(calls[0] / "pid") > 0;
        },
        20000ms))
        << readWholeFile(directory / "out.log");
    const pid_t program = std::stoi(readWholeFile(minioonis()[0] / "pid"));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_TRUE(tervane::testing::eventually(
        [&] { return contains(readWholeFile(directory / "out.log"), "stopping the measurement"); }));
    // The program is killed by the stop, while the command line still holds the run.
    EXPECT_TRUE(tervane::testing::eventually([&] { const char s = processState(program); return s == 0 || s == 'Z'; }))
        << readWholeFile(directory / "out.log");
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << readWholeFile(directory / "out.log");
    writeWholeFile(go, "");
    const Exit exit = waitProgram(pid, 30s);
    const std::string output = readWholeFile(directory / "out.log");
    ASSERT_TRUE(exit.ended) << output;
    EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 128 + SIGINT) << exit.status << output;
    EXPECT_TRUE(contains(output, "\nstopping the measurement: no further task starts, the speed test stops, 1 outside "
                                 "measurement program killed; the other running tasks run to their end (a command "
                                 "line to its time-out); nothing is posted (Ctrl-C again ends the program at once)\n"))
        << output;
    EXPECT_EQ(outcomeOf(output, "CMD 7000"), "finished: exit code 0") << output;
    EXPECT_EQ(outcomeOf(output, "TASK_MKIT_DASH 9101"), "failed: cmd failed with exit code 9") << output;
    EXPECT_FALSE(postedReport(peer).has_value());
}

// A Ctrl-C that comes while the report is on its way says so, and the run
// ends with the collector's answer.
TEST(VylMeasureSignals, ACtrlCWhileTheReportIsPostedSaysItIsOnItsWay) {
    TempDir directory;
    ControllerPeer::Options options;
    options.slowDelay = 2000ms;
    ControllerPeer peer(options);
    peer.setControlDocumentText(documentWith({"echo done"}, peer.collectorUrl()));
    peer.setFault(ControllerPeer::Resource::Collector, ControllerPeer::Fault::Slow);
    StartedProgram measure({VYL_MEASURE, "--controller", peer.controllerUrl(), "--agent-uuid", agentUuid},
                           environmentWithPath(directory.path()), directory / "out.log");
    ASSERT_GT(measure.pid(), 0);
    ASSERT_TRUE(tervane::testing::eventually([&] { return postedReport(peer).has_value(); }, 20000ms));
    ASSERT_EQ(::kill(measure.pid(), SIGINT), 0);
    const Exit exit = measure.wait(20s);
    const std::string output = readWholeFile(directory / "out.log");
    ASSERT_TRUE(exit.ended) << output;
    EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0) << output;
    EXPECT_NE(output.find("stopping: the report is already on its way to the collector"), std::string::npos) << output;
    EXPECT_EQ(output.find("nothing is posted"), std::string::npos) << output;
    EXPECT_NE(output.find("Measurement done"), std::string::npos) << output;
}

// A Ctrl-C at any moment of a short run, its end included, ends it cleanly:
// never a crash or a sanitizer report (run this under the sanitizer builds).
TEST(VylMeasureSignals, ACtrlCAtAnyMomentOfAShortRunEndsItCleanly) {
    TempDir directory;
    ControllerPeer peer;
    peer.setControlDocumentText(documentWith({"true"}, peer.collectorUrl()));
    for (const auto delay : {0ms, 50ms, 150ms, 300ms, 600ms, 1000ms, 1500ms}) {
        SCOPED_TRACE(delay.count());
        StartedProgram measure({VYL_MEASURE, "--controller", peer.controllerUrl(), "--agent-uuid", agentUuid},
                               environmentWithPath(directory.path()), directory / "out.log");
        ASSERT_GT(measure.pid(), 0);
        std::this_thread::sleep_for(delay);
        ::kill(measure.pid(), SIGINT);
        const Exit exit = measure.wait(30s);
        const std::string output = readWholeFile(directory / "out.log");
        ASSERT_TRUE(exit.ended) << output;
        // Before the program listens for it (while it starts up), Ctrl-C ends it as it ends any program.
        const bool beforeListening = WIFSIGNALED(exit.status) && WTERMSIG(exit.status) == SIGINT;
        // Where the stop lands decides the status; whichever it is, the output tells the same.
        if (!beforeListening) {
            ASSERT_TRUE(WIFEXITED(exit.status)) << exit.status << output;
            switch (WEXITSTATUS(exit.status)) {
                case 0:  // too late to stop anything
                    EXPECT_NE(output.find("\nMeasurement done in "), std::string::npos) << output;
                    break;
                case 128 + SIGINT:
                    EXPECT_NE(output.find("\nstopping the measurement: "), std::string::npos) << output;
                    EXPECT_NE(output.find("No result: the measurement was stopped by the user"), std::string::npos)
                        << output;
                    break;
                case 1:
                    EXPECT_NE(output.find("No result: "), std::string::npos) << output;
                    break;
                default:
                    ADD_FAILURE() << "exit status " << WEXITSTATUS(exit.status) << "\n" << output;
            }
        }
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
    }
}

// ---------------------------------------------------------------------------
// What a user reads: causes of failures, unusable files, quiet runs, options

// A loopback TCP port bound but not listening, held for the test's length:
// every connection to it is refused.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

struct MeasureRun {
    Exit exit;
    std::string out;
    std::string err;
    int status() const { return exit.ended && WIFEXITED(exit.status) ? WEXITSTATUS(exit.status) : -1; }
};

// `arguments` followed by a case's `extra` ones, "{{LOG}}" among them standing for `log`.
std::vector<std::string> withExtra(std::vector<std::string> arguments, const std::vector<std::string>& extra,
                                   const fs::path& log) {
    for (const std::string& argument : extra) arguments.push_back(argument == "{{LOG}}" ? log.string() : argument);
    return arguments;
}

MeasureRun runMeasure(const TempDir& directory, std::vector<std::string> arguments, std::chrono::seconds bound = 60s) {
    arguments.insert(arguments.begin(), VYL_MEASURE);
    MeasureRun run;
    run.exit = runProgram(std::move(arguments), environmentWithPath(directory.path()), directory / "out.log", bound,
                          directory / "err.log");
    run.out = readWholeFile(directory / "out.log");
    run.err = readWholeFile(directory / "err.log");
    return run;
}


// Stands for the lines of a run that got no control document from the controller at
// `controller`: the library's words, then what they mean for the user, last.
constexpr const char* noDocument = "{{NO_DOCUMENT}}";
std::string noDocumentLines(const std::string& controller) {
    return "Measurement failed: No lmap control dto loaded. Refusing measurement execution\n"
           "No result: no control document from the controller at " +
           controller + " (the failed request is told above); no task ran, nothing was posted\n";
}

// Each failed request to the controller or the collector is told on standard
// error with the address, the status or system error and the time waited,
// beside the line the run has always printed.
TEST(VylMeasureFailures, EachFailedRequestIsToldWithItsCause) {
    RefusingPort refusing;
    struct Case {
        const char* name;
        std::optional<std::pair<ControllerPeer::Resource, ControllerPeer::Fault>> fault;
        bool refused = false;        // the controller's port refuses connections
        bool registers = false;      // no agent identifier given: the agent registers first
        bool tasks = false;          // the control document holds a task, so a report is posted
        std::string path;            // of the failed request
        std::vector<std::string> cause;  // parts of the cause's line
        std::string outcome;         // the run's own line on standard output
    };
    using R = ControllerPeer::Resource;
    using F = ControllerPeer::Fault;
    const Case cases[] = {
        {"connection refused", std::nullopt, true, false, false, "/api/v1/measurements",
         {"Connection refused"}, noDocument},
        // The most common mistake: no controller at the address, the first run registering.
        {"connection refused, the agent registering first", std::nullopt, true, true, false, "/api/v1/measurements",
         {"Connection refused"}, noDocument},
        {"control document not found", std::pair{R::ControlDocument, F::NotFoundJson}, false, false, false,
         "/api/v1/measurements", {"answered 404 Not Found"}, noDocument},
        {"control document request fails on the server", std::pair{R::ControlDocument, F::ServerErrorHtml}, false,
         false, false, "/api/v1/measurements", {"answered 500"}, noDocument},
        {"control document cut off", std::pair{R::ControlDocument, F::MalformedJson}, false, false, false,
         "/api/v1/measurements", {"the answer cannot be read: "}, noDocument},
        {"controller drops the connection", std::pair{R::ControlDocument, F::DropConnection}, false, false, false,
         "/api/v1/measurements", {"No message received"}, noDocument},
        {"controller does not answer in time", std::pair{R::ControlDocument, F::Slow}, false, false, false,
         "/api/v1/measurements", {"Timeout", "(after 1"}, noDocument},
        {"registration refused", std::pair{R::Registration, F::NotFoundJson}, false, true, false,
         "/api/v1/measurement-agents", {"answered 404 Not Found"}, "No valid tasks found"},
        {"collector fails", std::pair{R::Collector, F::ServerErrorHtml}, false, false, true, "/collector",
         {"answered 500"}, "No result: the collector did not take the report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer::Options options;
        options.slowDelay = 15000ms;  // past the controller's time-out of 10 s
        ControllerPeer peer(options);
        if (c.tasks) peer.setControlDocumentText(documentWith({"echo measured"}, peer.collectorUrl()));
        if (c.fault) peer.setFault(c.fault->first, c.fault->second);
        const std::string controller = c.refused ? refusing.url() : peer.controllerUrl();
        std::vector<std::string> arguments = {"--controller", controller};
        if (!c.registers) arguments.insert(arguments.end(), {"--agent-uuid", agentUuid});
        TempDir directory;
        const MeasureRun run = runMeasure(directory, arguments);
        ASSERT_TRUE(run.exit.ended) << run.out << run.err;
        EXPECT_EQ(run.status(), 1) << run.out << run.err;
        if (c.outcome == noDocument) {
            const std::string lines = noDocumentLines(controller);
            EXPECT_TRUE(run.out.size() >= lines.size() && run.out.substr(run.out.size() - lines.size()) == lines)
                << run.out;
        } else {
            EXPECT_TRUE(contains(run.out, c.outcome)) << run.out;
        }
        const std::string address = c.path == "/collector" ? peer.collectorUrl() : controller + c.path;
        const std::string line = "vyl-measure: request failed: POST " + address + ": ";
        ASSERT_TRUE(contains(run.err, line)) << run.err;
        const std::string told = run.err.substr(run.err.find(line));
        for (const auto& part : c.cause) EXPECT_TRUE(contains(told, part)) << told;
        EXPECT_TRUE(contains(told, " s)\n")) << told;
        EXPECT_FALSE(contains(run.err + run.out, ".hpp:")) << run.err;
    }
}

// A control document or start request that cannot be used is named with the
// reason, before anything runs, with exit status 2; no library source
// location reaches the user.
TEST(VylMeasureInputFiles, AnUnusableFileIsNamedWithItsReason) {
    ControllerPeer peer;
    TempDir directory;
    const auto file = [&](const std::string& name, const std::string& text) {
        writeWholeFile(directory / name, text);
        return (directory / name).string();
    };
    const std::string missing = (directory / "missing.json").string();
    const std::string badSyntax = file("syntax.json", "{\n  \"tasks\": [],\n  \"a\" 1}\n");
    const std::string cutOff = file("cut.json", "{\"tasks\": [");
    const std::string empty = file("empty.json", "");
    const std::string array = file("array.json", "[1, 2]");
    const std::string startBad = file("start.json", "{\n\"performQos\": tru}");
    const std::string startWrongKind = file("start-kind.json", "{\"performQos\": \"yes\"}");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {"missing control document", {"--no-controller", "--control-document", missing},
         "cannot read the control document " + missing + ": no such file or directory"},
        {"control document with a syntax error", {"--no-controller", "--control-document", badSyntax},
         "cannot read the control document " + badSyntax + ": not JSON: line 3, column 7: "},
        {"control document cut off", {"--no-controller", "--control-document", cutOff},
         "cannot read the control document " + cutOff + ": not JSON: line 1, column 12: incomplete JSON"},
        {"empty control document", {"--no-controller", "--control-document", empty},
         "cannot read the control document " + empty + ": not JSON: line 1, column 1: incomplete JSON"},
        {"control document that is no object", {"--no-controller", "--control-document", array},
         "cannot read the control document " + array + ": "},
        {"control document given with = and a controller",
         {"--controller=" + peer.controllerUrl(), "--control-document=" + missing},
         "cannot read the control document " + missing + ": no such file or directory"},
        {"missing start request", {"--controller", peer.controllerUrl(), "--start-parameters", missing},
         "cannot read the start parameters " + missing + ": no such file or directory"},
        {"start request that is not JSON", {"--controller", peer.controllerUrl(), "--start-parameters", startBad},
         "cannot read the start parameters " + startBad + ": not JSON: line 2, column 15: "},
        {"start request with a value of the wrong kind",
         {"--controller", peer.controllerUrl(), "--start-parameters", startWrongKind},
         "cannot read the start parameters " + startWrongKind + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MeasureRun run = runMeasure(directory, c.arguments, 20s);
        ASSERT_TRUE(run.exit.ended) << run.out << run.err;
        EXPECT_EQ(run.status(), 2) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, "vyl-measure: " + c.message)) << run.err;
        EXPECT_FALSE(contains(run.out + run.err, "boost")) << run.out << run.err;
        EXPECT_FALSE(contains(run.out + run.err, ".hpp")) << run.out << run.err;
        EXPECT_FALSE(contains(run.out, "No valid tasks found")) << run.out;
    }
    EXPECT_TRUE(peer.requests().empty());
}

// A control document in a file runs whole, whichever form it is in: the
// controller's wire form (kebab-case members), the internal one, or a mix.
TEST(VylMeasureInputFiles, AControlDocumentRunsWholeInEitherForm) {
    const std::string wire = readWholeFile(fixture("control-cmd-tasks.json"));
    std::string mixed = wire;
    mixed.replace(mixed.find("\"agent-id\""), 10, "\"agent_id\"");
    mixed.replace(mixed.find("\"execution-mode\""), 16, "\"executionMode\"");
    struct Case {
        const char* name;
        std::string document;
        std::string tally;
        std::map<std::string, std::string> outputs;  // of the command-line tasks in the report, by uid
    };
    const Case cases[] = {
        {"the wire form", wire, "Tasks: 3 of 3 finished", {{"9001", "cmd-task-one"}, {"9002", "cmd-task-two"}}},
        {"a mix of the two forms", mixed, "Tasks: 3 of 3 finished",
         {{"9001", "cmd-task-one"}, {"9002", "cmd-task-two"}}},
        {"the internal form", readWholeFile(fixture("control-internal-cmd.json")), "Tasks: 5 of 5 finished",
         {{"101", "Linux"}, {"102", "slept one second"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        writeWholeFile(directory / "document.json", c.document);
        const fs::path report = directory / "report.json";
        const MeasureRun run = runMeasure(directory, {"--no-controller", "--control-document",
                                                      (directory / "document.json").string(), "--report",
                                                      report.string()});
        ASSERT_TRUE(run.exit.ended) << run.out << run.err;
        EXPECT_EQ(run.status(), 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "\n" + c.tally + "\n")) << run.out;
        ASSERT_TRUE(fs::exists(report)) << run.out << run.err;
        const auto outputs = commandOutputs(json::parse(readWholeFile(report)));
        for (const auto& [uid, output] : c.outputs) {
            ASSERT_TRUE(outputs.count(uid)) << uid;
            EXPECT_TRUE(contains(outputs.at(uid), output)) << uid << ": " << outputs.at(uid);
        }
    }
}

// A part of a control document that a run would not use is named with its
// place, in the names the document wrote, and nothing runs (exit status 2).
TEST(VylMeasureInputFiles, APartTheRunWouldNotUseIsNamedWithItsPlaceBeforeAnythingRuns) {
    const std::string wire = readWholeFile(fixture("control-cmd-tasks.json"));
    const auto changed = [&wire](const std::string& from, const std::string& to) {
        std::string document = wire;
        document.replace(document.find(from), from.size(), to);
        return document;
    };
    const std::string parameters = "tasks[0].option[3].measurement-parameters";
    struct Case {
        const char* name;
        std::string document;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"a misspelt member", changed("\"measurement-parameters\": {", "\"measurement-parametres\": {"),
         {"tasks[0].option[3].measurement-parametres: not used: no member of this name is read here, or its value "
          "is not of the member's kind"}},
        {"a time-out that is no number", changed("\"timeout\": \"5000000000\", \"command\": \"echo cmd-task-two\"",
                                                 "\"timeout\": \"soon\", \"command\": \"echo cmd-task-two\""),
         {parameters + ".objectives.CMDLINE[1]: refused: option timeout: 'soon' is not a whole number from 0 to "
                       "86400000000000"}},
        {"a member of the wrong kind and a task type no one knows",
         changed("\"concurrency_group\": 1, \"timeout\": \"5000000000\", \"command\": \"echo cmd-task-one\"}",
                 "\"concurrency_group\": \"first\", \"timeout\": \"5000000000\", \"command\": \"echo cmd-task-one\"}, "
                 "{\"qostest\": \"TELEPATHY\", \"qos_test_uid\": \"9003\"}"),
         {parameters + ".objectives.CMDLINE[0]: refused: member concurrency_group: not a number",
          parameters + ".objectives.CMDLINE[1]: refused: no task type is named \"TELEPATHY\""}},
        {"parameters of no known kind", changed("\"qos_params\"", "\"quality_params\""),
         {parameters + ": not used: no kind of parameters is named \"quality_params\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        const fs::path document = directory / "document.json";
        const fs::path marker = directory / "ran";
        std::string text = c.document;
        text.replace(text.find("echo cmd-task-one"), 17, "touch " + marker.string());
        writeWholeFile(document, text);
        const MeasureRun run = runMeasure(directory, {"--no-controller", "--control-document", document.string(),
                                                      "--report", (directory / "report.json").string()});
        ASSERT_TRUE(run.exit.ended) << run.out << run.err;
        EXPECT_EQ(run.status(), 2) << run.out << run.err;
        std::string expected = "vyl-measure: the control document " + document.string() +
                               " has parts that a run would not use:\n";
        for (const auto& part : c.parts) expected += "  " + part + "\n";
        EXPECT_EQ(run.err, expected);
        EXPECT_FALSE(contains(run.out, "Running a measurement")) << run.out;
        EXPECT_FALSE(fs::exists(marker)) << "a task ran";
        EXPECT_FALSE(fs::exists(directory / "report.json"));
    }
}

// What vyl-measure prints to standard output and cannot write there (a full
// device) ends the program with a failure and one line on standard error; a
// run that ends with a failure of its own keeps its status (3: a task did not
// finish; 2: an input refused after --run had printed its command).
TEST(VylMeasureOutput, AFailedWriteToStandardOutputEndsWithAFailure) {
    TempDir directory;
    const fs::path document = directory / "document.json";
    writeWholeFile(document, readWholeFile(fixture("control-internal-cmd.json")));
    const fs::path report = directory / "report.json";
    const fs::path failingDocument = directory / "failing.json";
    writeWholeFile(failingDocument, documentWith({"echo kept in the report", "exit 3"}, ""));
    const fs::path failingReport = directory / "failing-report.json";
    const fs::path start = directory / "start.json";
    writeWholeFile(start, R"({"controllerUrl": "ftp://127.0.0.1/"})");
    const std::string writeFailure = "vyl-measure: cannot write to standard output: No space left on device\n";
    // `err`: what standard error ends with; all it holds but for the log's
    // lines of a failed task.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string err;
        bool logsAFailedTask = false;
    };
    const Case cases[] = {
        {"--run with a command that succeeds", {"--run", "echo hi"}, 1, writeFailure},
        {"--run with a command that fails", {"--run", "exit 3"}, 1, writeFailure},
        {"--help", {"--help"}, 1, writeFailure},
        {"a run without a controller, its report kept",
         {"--no-controller", "--control-document", document.string(), "--report", report.string()}, 1, writeFailure},
        {"a run in which a task failed, its report kept",
         {"--no-controller", "--control-document", failingDocument.string(), "--report", failingReport.string()}, 3,
         writeFailure, true},
        // Refused while the command line is read, before --run prints: nothing was lost.
        {"a start request's controller refused before --run runs",
         {"--control-document", document.string(), "--start-parameters", start.string(), "--run", "echo hi"}, 2,
         "vyl-measure: refused the controller address ftp://127.0.0.1/: the address is no http or https URL\n"
         "Try 'vyl-measure --help' for more information.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin(), VYL_MEASURE);
        const Exit exit = runProgram(std::move(arguments), environmentWithPath(directory.path()), "/dev/full", 60s,
                                     directory / "err.log");
        const std::string err = readWholeFile(directory / "err.log");
        ASSERT_TRUE(exit.ended) << err;
        EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == c.status) << exit.status << "\n" << err;
        if (c.logsAFailedTask) {
            ASSERT_GE(err.size(), c.err.size()) << err;
            EXPECT_EQ(err.substr(err.size() - c.err.size()), c.err);
            EXPECT_EQ(countOf(err, writeFailure), 1u) << err;
        } else {
            EXPECT_EQ(err, c.err);
        }
    }
    // The reports themselves went to their files.
    EXPECT_TRUE(contains(readWholeFile(report), "slept one second"));
    EXPECT_TRUE(contains(readWholeFile(failingReport), "kept in the report")) << readWholeFile(failingReport);
}

// A good first run, registration included, prints nothing that looks like a
// failure: absent optional files (the probe image's facts, the agent
// identifier file before the agent has one) are normal.
TEST(VylMeasureQuietRun, AGoodFirstRunTellsNoFailure) {
    ControllerPeer peer;
    peer.setControlDocumentText(documentWith({"echo quiet"}, peer.collectorUrl()));
    TempDir directory;
    const fs::path uuidFile = directory / "agent_uuid";
    const MeasureRun run = runMeasure(directory, {"--controller=" + peer.controllerUrl(),
                                           "--agent-uuid-file=" + uuidFile.string()});
    ASSERT_TRUE(run.exit.ended) << run.out << run.err;
    EXPECT_EQ(run.status(), 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Measurement done")) << run.out;
    const std::string all = run.out + run.err;
    for (const char* failure : {"stderr: ", "[Error]", "Error", "not found", "tervane.cfg", "request failed"}) {
        EXPECT_FALSE(contains(all, failure)) << failure << "\n" << all;
    }
    ASSERT_EQ(peer.issuedAgentUuids().size(), 1U);
    EXPECT_EQ(readWholeFile(uuidFile), peer.issuedAgentUuids().front());
}

// A usage error: its reason and the pointer to --help on standard error, nothing on standard
// output, exit status 2.
void expectUsageError(const MeasureRun& run, const std::string& reason) {
    EXPECT_EQ(run.status(), 2) << run.out << run.err;
    EXPECT_EQ(run.err, "vyl-measure: " + reason + "\nTry 'vyl-measure --help' for more information.\n");
    EXPECT_EQ(run.out, "");
}

// The conventions of a command-line program: --version, both forms of an
// option with a value, and usage errors for what is malformed.
TEST(VylMeasureOptions, VersionBothOptionFormsAndMalformedOptions) {
    TempDir directory;
    const MeasureRun version = runMeasure(directory, {"--version"}, 20s);
    EXPECT_EQ(version.status(), 0);
    EXPECT_EQ(version.out, std::string("vyl-measure ") + VYL_PROJECT_VERSION + "\n");
    // The help names every exit status and where the full log is.
    const MeasureRun help = runMeasure(directory, {"--help"}, 20s);
    EXPECT_EQ(help.status(), 0);
    for (const char* told : {"\n  0    the collector took the report", "\n  3    the report was taken or written",
                             "\n  1    no report was taken", "\n  2    a usage error",
                             "\n  128 + the signal's number (130 for Ctrl-C", "  --log-file FILE           write the full log",
                             "the log's warnings and errors"}) {
        EXPECT_TRUE(contains(help.out, told)) << told << "\n" << help.out;
    }

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {"unknown option", {"--bogus"}, "unrecognised option '--bogus'"},
        {"shortened option name", {"--contr", "http://127.0.0.1:9"}, "unrecognised option '--contr'"},
        {"option without its value", {"--controller"}, "the required argument for option '--controller' is missing"},
        {"option given twice", {"--controller=http://127.0.0.1:9", "--controller", "http://127.0.0.1:8"},
         "option '--controller' cannot be specified more than once"},
        {"value after =, checked as with a blank", {"--controller=http://127.0.0.1:9", "--log-level=abc"},
         "--log-level wants a number from 1 to 8, not \"abc\""},
        {"executor after =", {"--controller=http://127.0.0.1:9", "--executor=MISSING_EQUALS"},
         "--executor wants NAME=PATH, not MISSING_EQUALS"},
        {"a word that is no option", {"--controller=http://127.0.0.1:9", "stray"},
         "stray argument 'stray': every argument is an option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectUsageError(runMeasure(directory, c.arguments, 20s), c.message);
    }
}

// An option that the chosen kind of run would not use, or one that another overrules, is a
// usage error naming both, before anything runs: nothing is sent, no file is written.
TEST(VylMeasureOptions, AnOptionTheRunWouldNotUseIsRefused) {
    ControllerPeer peer;
    TempDir directory;
    const std::string report = (directory / "report.json").string();
    const std::string uuidFile = (directory / "agent_uuid").string();
    const std::string document = (directory / "document.json").string();
    writeWholeFile(document, documentWith({"echo never"}, peer.collectorUrl()));
    const std::string start = (directory / "start.json").string();
    writeWholeFile(start, R"({"performQos": true})");
    const std::string tokenFile = (directory / "token").string();
    writeWholeFile(tokenFile, "token\n");
    const std::string controller = peer.controllerUrl();
    const std::string noMeasurement =
        " needs --controller URL or --control-document FILE: without either, vyl-measure runs no measurement and only "
        "shows the device facts";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {"--report without a measurement", {"--report", report}, "--report" + noMeasurement},
        {"--start-parameters without a measurement", {"--start-parameters", start}, "--start-parameters" + noMeasurement},
        {"--agent-uuid without a measurement", {"--agent-uuid", agentUuid}, "--agent-uuid" + noMeasurement},
        {"--agent-uuid-file without a measurement", {"--agent-uuid-file", uuidFile}, "--agent-uuid-file" + noMeasurement},
        {"--collector without a measurement", {"--collector", peer.collectorUrl()}, "--collector" + noMeasurement},
        {"--basic-auth beside the device facts", {"--device-facts", "--basic-auth"}, "--basic-auth" + noMeasurement},
        {"--qos-token-suffix without a measurement", {"--qos-token-suffix", "x"}, "--qos-token-suffix" + noMeasurement},
        {"--executor beside --run", {"--run", "true", "--executor", "MEASUREMENT_KIT=/bin/true"},
         "--executor" + noMeasurement},
        {"--java-client-token-file without a measurement", {"--java-client-token-file", tokenFile},
         "--java-client-token-file" + noMeasurement},
        {"--controller with --no-controller",
         {"--controller", controller, "--no-controller", "--control-document", document, "--report", report},
         "--controller and --no-controller exclude each other: --no-controller asks the controller for nothing"},
        {"--no-controller without a control document", {"--no-controller", "--report", report},
         "--no-controller needs --control-document FILE: without a controller the run's tasks come from that file"},
        {"--agent-uuid with --agent-uuid-file",
         {"--controller", controller, "--agent-uuid", agentUuid, "--agent-uuid-file", uuidFile},
         "--agent-uuid and --agent-uuid-file exclude each other: the file would be neither read nor written"},
        {"--basic-auth without a server for its credentials",
         {"--no-controller", "--control-document", document, "--report", report, "--basic-auth"},
         "--basic-auth with --no-controller needs --collector URL (or the start request's overrideCollectorUrl): "
         "without a controller or a collector no server would get its credentials"},
        {"an empty controller address", {"--controller", ""}, "refused --controller : the address is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectUsageError(runMeasure(directory, c.arguments, 20s), c.message);
        EXPECT_FALSE(fs::exists(report));
        EXPECT_FALSE(fs::exists(uuidFile));
    }
    EXPECT_TRUE(peer.requests().empty());
}

// --control-document runs the file's document also beside a controller: the agent registers
// there, and the file gets its identifier, but no document is fetched to take its place.
TEST(VylMeasureInputFiles, AControlDocumentRunsBesideAController) {
    ControllerPeer::Options options;
    options.agentUuid = agentUuid;
    ControllerPeer peer(options);
    peer.setControlDocumentText(documentWith({"echo from the controller"}, peer.collectorUrl()));
    TempDir directory;
    json document = json::parse(documentWith({"echo from the file"}, peer.collectorUrl()));
    document["agent"] = {{"agent-id", "not-registered-yet"}};
    const fs::path file = directory / "document.json";
    writeWholeFile(file, document.dump(1));
    const MeasureRun run = runMeasure(directory, {"--controller", peer.controllerUrl(), "--control-document", file.string()});
    ASSERT_TRUE(run.exit.ended) << run.out << run.err;
    EXPECT_EQ(run.status(), 0) << run.out << run.err;
    EXPECT_EQ(outcomeOf(run.out, "CMD 7000"), "finished: exit code 0") << run.out;
    const auto report = postedReport(peer);
    ASSERT_TRUE(report.has_value()) << run.out << run.err;
    const auto outputs = commandOutputs(*report);
    ASSERT_EQ(outputs.count("7000"), 1u) << report->dump(1);
    EXPECT_TRUE(contains(outputs.at("7000"), "from the file")) << outputs.at("7000");
    std::vector<ControllerPeer::Resource> asked;
    for (const auto& request : peer.requests()) asked.push_back(request.resource);
    EXPECT_NE(std::find(asked.begin(), asked.end(), ControllerPeer::Resource::Registration), asked.end());
    EXPECT_EQ(std::find(asked.begin(), asked.end(), ControllerPeer::Resource::ControlDocument), asked.end());
    EXPECT_EQ(json::parse(readWholeFile(file)).at("agent").at("agent-id"), agentUuid);
}

// --report keeps the report: the one posted, byte for byte, and that of a
// run without a controller, which has nowhere to post it.
TEST(VylMeasureReport, TheReportIsKeptInTheFileNamed) {
    {
        SCOPED_TRACE("posted to the collector");
        ControllerPeer peer;
        peer.setControlDocumentText(documentWith({"echo kept"}, peer.collectorUrl()));
        TempDir directory;
        const fs::path file = directory / "report.json";
        const MeasureRun run = runMeasure(directory, {"--controller", peer.controllerUrl(), "--agent-uuid", agentUuid,
                                               "--report=" + file.string()});
        EXPECT_EQ(run.status(), 0) << run.out << run.err;
        const auto posted = postedReport(peer);
        ASSERT_TRUE(posted.has_value()) << run.out;
        ASSERT_TRUE(fs::exists(file)) << run.out;
        EXPECT_EQ(json::parse(readWholeFile(file)), *posted);
        EXPECT_EQ(commandOutputs(*posted), (std::map<std::string, std::string>{{"7000", "kept"}}));
        EXPECT_TRUE(contains(run.out, "Report written to " + file.string())) << run.out;
        EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    }
    {
        SCOPED_TRACE("no controller, no collector");
        TempDir directory;
        const fs::path document = directory / "document.json";
        writeWholeFile(document, readWholeFile(fixture("control-internal-cmd.json")));
        const fs::path file = directory / "report.json";
        const MeasureRun run = runMeasure(directory, {"--no-controller", "--control-document", document.string(), "--report",
                                               file.string()});
        EXPECT_EQ(run.status(), 0) << run.out << run.err;
        ASSERT_TRUE(fs::exists(file)) << run.out << run.err;
        const json report = json::parse(readWholeFile(file));
        EXPECT_TRUE(contains(commandOutputs(report)["102"], "slept one second")) << report.dump(1);
        EXPECT_TRUE(contains(run.out, "no collector to post the report to")) << run.out;
        EXPECT_FALSE(contains(run.out + run.err, "request failed")) << run.err;
    }
    {
        // "-" is standard output, as zept-speedtest's --json -: the report alone goes there,
        // the program's own lines to standard error.
        SCOPED_TRACE("standard output");
        TempDir directory;
        const fs::path document = directory / "document.json";
        writeWholeFile(document, readWholeFile(fixture("control-internal-cmd.json")));
        const bool dashThere = fs::exists("-");
        const MeasureRun run =
            runMeasure(directory, {"--no-controller", "--control-document", document.string(), "--report", "-"});
        const bool dashMade = !dashThere && fs::exists("-");
        if (dashMade) fs::remove("-");
        EXPECT_FALSE(dashMade) << "a file named - was written";
        EXPECT_EQ(run.status(), 0) << run.out << run.err;
        const json report = json::parse(run.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << run.out;
        EXPECT_TRUE(contains(commandOutputs(report)["102"], "slept one second")) << report.dump(1);
        EXPECT_TRUE(contains(run.err, "Report written to standard output")) << run.err;
        EXPECT_TRUE(contains(run.err, "Tasks: ")) << run.err;
    }
    {
        SCOPED_TRACE("the collector does not take it");
        ControllerPeer peer;
        peer.setControlDocumentText(documentWith({"echo kept"}, peer.collectorUrl()));
        peer.setFault(ControllerPeer::Resource::Collector, ControllerPeer::Fault::NotFoundJson);
        TempDir directory;
        const fs::path file = directory / "report.json";
        const MeasureRun run = runMeasure(directory, {"--controller", peer.controllerUrl(), "--agent-uuid", agentUuid,
                                                      "--report", file.string()});
        EXPECT_EQ(run.status(), 1) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "; the report is kept in " + file.string() + "\n")) << run.out;
        EXPECT_EQ(commandOutputs(json::parse(readWholeFile(file))), (std::map<std::string, std::string>{{"7000", "kept"}}));
    }
    {
        SCOPED_TRACE("a folder that does not exist");
        TempDir directory;
        const std::string file = (directory / "no" / "report.json").string();
        const MeasureRun run = runMeasure(directory, {"--controller", "http://127.0.0.1:9", "--report", file}, 20s);
        EXPECT_EQ(run.status(), 2) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, "vyl-measure: cannot write the report " + file + ": No such file or directory"))
            << run.err;
    }
}

// ---------------------------------------------------------------------------
// What a run tells its user at its end

// The exit codes of the command-line results of a report, by uid.
std::map<std::string, int> commandExitCodes(const json& report) {
    std::map<std::string, int> codes;
    for (const auto& qos : subResults(report, "qos_result")) {
        for (const auto& result : qos.at("results")) {
            if (result.is_object() && result.contains("exit_code")) codes[result.at("qos_test_uid")] = result.at("exit_code");
        }
    }
    return codes;
}

// Every task is named with its outcome, from what the run kept of it, and the
// exit status tells "all measured" (0) from "the report went out without
// some" (3).
TEST(VylMeasureOutcome, TheSummaryNamesEveryTaskWithItsOutcome) {
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        std::string timeout;
        int status;
        std::string tally;
        std::map<std::string, std::string> outcomes;  // by label
        std::map<std::string, int> reported;          // exit codes in the report, by uid
        // What the report keeps of a command's output and error output, by uid.
        std::map<std::string, std::pair<std::string, std::string>> written = {};
    };
    const Case cases[] = {
        {"every task finished", {"echo one", "true"}, "10000000000", 0, "Tasks: 2 of 2 finished",
         {{"CMD 7000", "finished: exit code 0"}, {"CMD 7001", "finished: exit code 0"}},
         {{"7000", 0}, {"7001", 0}}},
        {"a command that fails", {"echo one", "exit 3"}, "10000000000", 3, "Tasks: 1 of 2 finished",
         {{"CMD 7000", "finished: exit code 0"}, {"CMD 7001", "failed: cmd failed with exit code 3"}}, {{"7000", 0}}},
        {"a command that outlives its time-out", {"echo partial; echo perr >&2; sleep 10", "echo one"}, "1000000000",
         3, "Tasks: 1 of 2 finished",
         {{"CMD 7000", "timed out after 1 s (its result keeps exit code 383)"}, {"CMD 7001", "finished: exit code 0"}},
         {{"7000", 383}, {"7001", 0}}, {{"7000", {"partial", "perr\n"}}, {"7001", {"one", ""}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer peer;
        peer.setControlDocumentText(documentWith(c.commands, peer.collectorUrl(), c.timeout));
        TempDir directory;
        const MeasureRun run = runMeasure(directory, {"--controller", peer.controllerUrl(), "--agent-uuid", agentUuid});
        ASSERT_TRUE(run.exit.ended) << run.out << run.err;
        EXPECT_EQ(run.status(), c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "Measurement done")) << run.out;
        EXPECT_TRUE(contains(run.out, "\n" + c.tally + "\n")) << run.out;
        for (const auto& [label, outcome] : c.outcomes) {
            EXPECT_EQ(outcomeOf(run.out, label), outcome) << label << "\n" << run.out;
        }
        const auto report = postedReport(peer);
        ASSERT_TRUE(report.has_value()) << run.out;
        EXPECT_EQ(commandExitCodes(*report), c.reported);
        for (const auto& [uid, texts] : c.written) {
            SCOPED_TRACE(uid);
            for (const auto& qos : subResults(*report, "qos_result")) {
                for (const auto& result : qos.at("results")) {
                    if (!result.is_object() || result.value("qos_test_uid", "") != uid) continue;
                    EXPECT_EQ(result.value("result_string", "(none)"), texts.first) << result.dump(1);
                    EXPECT_EQ(result.value("error_string", "(none)"), texts.second) << result.dump(1);
                }
            }
        }
    }
}

// --run tells the command's outcome once, and ends with it: 0 only for a
// command that exited with 0.
TEST(VylMeasureOutcome, RunTellsTheCommandsOutcomeOnce) {
    struct Case {
        const char* command;
        int status;
        std::string told;
    };
    const Case cases[] = {
        {"sleep 10", 1, "  timed out after 5 s (killed; exit code 383)\n"},
        {"exit 3", 1, "  exit code 3\n"},
        {"echo fine; echo grumble >&2", 0, "  exit code 0\n  output:\nfine\n  error output:\ngrumble\n"},
        // What a command wrote before it was killed is told with it.
        {"echo partial; echo perr >&2; sleep 30", 1,
         "  timed out after 5 s (killed; exit code 383)\n  output:\npartial\n  error output:\nperr\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        TempDir directory;
        const MeasureRun run = runMeasure(directory, {"--run", c.command}, 30s);
        ASSERT_TRUE(run.exit.ended) << run.out << run.err;
        EXPECT_EQ(run.status(), c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, std::string("Command: ") + c.command + "\n" + c.told)) << run.out;
        const std::string all = run.out + run.err;
        EXPECT_EQ(countOf(all, "exit code"), 1U) << all;
        EXPECT_FALSE(contains(all, "exception on child process")) << all;
        EXPECT_FALSE(contains(all, "stderr: ")) << all;
    }
}

// A run that posts nothing says why: the user stopped it, no task gave a
// result, or the collector did not take the report.
TEST(VylMeasureOutcome, NoResultSaysWhichItWas) {
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        bool collectorFails;
        int status;
        std::string told;
        std::map<std::string, std::string> outcomes;
        bool documentNamesACollector = true;
        std::string toldLater;  // the rest of the line after its seconds
    };
    const Case cases[] = {
        {"no task gave a result", {"exit 3", "exit 4"}, false, 1, "No result: no task gave a result after ",
         {{"CMD 7000", "failed: cmd failed with exit code 3"}, {"CMD 7001", "failed: cmd failed with exit code 4"}},
         true, ""},
        {"the collector did not take the report", {"echo one"}, true, 1,
         "No result: the collector did not take the report after ", {{"CMD 7000", "finished: exit code 0"}}, true,
         " (the failed request is told above); the report is lost: --report FILE keeps it when the collector does "
         "not take it\n"},
        {"no collector to post the report to", {"echo one"}, false, 1,
         "No result: no collector address (the controller named none, nor did --collector) after ",
         {{"CMD 7000", "finished: exit code 0"}}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer peer;
        peer.setControlDocumentText(documentWith(c.commands, c.documentNamesACollector ? peer.collectorUrl() : ""));
        if (c.collectorFails) peer.setFault(ControllerPeer::Resource::Collector, ControllerPeer::Fault::NotFoundJson);
        TempDir directory;
        const MeasureRun run = runMeasure(directory, {"--controller", peer.controllerUrl(), "--agent-uuid", agentUuid});
        ASSERT_TRUE(run.exit.ended) << run.out << run.err;
        EXPECT_EQ(run.status(), c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, c.told)) << run.out;
        EXPECT_TRUE(contains(run.out, c.toldLater)) << run.out;
        for (const auto& [label, outcome] : c.outcomes) {
            EXPECT_EQ(outcomeOf(run.out, label), outcome) << label << "\n" << run.out;
        }
        EXPECT_EQ(postedReport(peer).has_value(), c.collectorFails);
    }
}

// A stop by the user (Ctrl-C or SIGTERM) is told as such, with what had
// finished and what never started, and ends with 128 + the signal's number.
TEST(VylMeasureSignals, AStopByTheUserIsToldAsSuchAndEndsWithTheSignalsStatus) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        TempDir directory;
        const fs::path started = directory / "started";
        const fs::path go = directory / "go";
        ControllerPeer peer;
        // The first command holds its group until the test lets it go.
        const std::string hold = heldCommand(started, go);
        peer.setControlDocumentText(documentWith({hold, "echo never"}, peer.collectorUrl(), "60000000000", {1, 2}));
        StartedProgram measure({VYL_MEASURE, "--controller", peer.controllerUrl(), "--agent-uuid", agentUuid},
                               environmentWithPath(directory.path()), directory / "out.log");
        ASSERT_GT(measure.pid(), 0);
        measure.whenCutShort([&] { writeWholeFile(go, ""); });
        ASSERT_TRUE(tervane::testing::eventually([&] { return fs::exists(started); }, 20000ms));
        ASSERT_EQ(::kill(measure.pid(), signal), 0);
        ASSERT_TRUE(tervane::testing::eventually(
            [&] { return contains(readWholeFile(directory / "out.log"), "stopping the measurement"); }));
        writeWholeFile(go, "");
        const Exit exit = measure.wait(30s);
        const std::string output = readWholeFile(directory / "out.log");
        ASSERT_TRUE(exit.ended) << output;
        EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 128 + signal) << exit.status << output;
        EXPECT_TRUE(contains(output, "No result: the measurement was stopped by the user after ")) << output;
        EXPECT_EQ(outcomeOf(output, "CMD 7000"), "finished: exit code 0") << output;
        EXPECT_EQ(outcomeOf(output, "CMD 7001"), "not started: the measurement was stopped") << output;
        EXPECT_FALSE(postedReport(peer).has_value());
    }
}

// Without a controller the report has only the places the command line
// names: with none of them the run is refused before anything runs.
TEST(VylMeasureInputFiles, ARunWithoutAPlaceForItsReportIsRefusedBeforeItRuns) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;  // {{COLLECTOR}} and {{REPORT}} are filled in
        int status;
    };
    const Case cases[] = {
        {"neither --report nor --collector", {}, 2},
        {"a report file", {"--report", "{{REPORT}}"}, 0},
        {"a collector", {"--collector", "{{COLLECTOR}}"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer peer;
        TempDir directory;
        const fs::path marker = directory / "ran";
        std::string document = readWholeFile(fixture("control-internal-cmd.json"));
        const std::string command = "uname -srm";
        document.replace(document.find(command), command.size(), "touch " + marker.string());
        writeWholeFile(directory / "document.json", document);
        std::vector<std::string> arguments = {"--no-controller", "--control-document", (directory / "document.json").string()};
        for (std::string argument : c.extra) {
            if (argument == "{{REPORT}}") argument = (directory / "report.json").string();
            if (argument == "{{COLLECTOR}}") argument = peer.collectorUrl();
            arguments.push_back(argument);
        }
        const MeasureRun run = runMeasure(directory, arguments);
        ASSERT_TRUE(run.exit.ended) << run.out << run.err;
        EXPECT_EQ(run.status(), c.status) << run.out << run.err;
        if (c.status == 2) {
            EXPECT_TRUE(contains(run.err, "vyl-measure: --no-controller with --control-document needs --report FILE or "
                                          "--collector URL: "))
                << run.err;
            EXPECT_FALSE(contains(run.out, "Running a measurement")) << run.out;
            EXPECT_FALSE(fs::exists(marker)) << "a task ran";
        } else {
            EXPECT_TRUE(fs::exists(marker)) << run.out << run.err;
        }
        EXPECT_EQ(postedReport(peer).has_value(), c.extra.size() == 2 && c.extra[0] == "--collector");
    }
}

// One console line per failed exchange, with its cause; the log keeps its own
// lines of it at error level, in the file, and the console leaves them out,
// at any level.
TEST(VylMeasureFailures, AFailedExchangeIsToldOnceOnTheConsoleAndKeptInTheLog) {
    RefusingPort refusing;
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool logFile;
    };
    const Case cases[] = {
        {"default console", {}, false},
        {"console at information level", {"--log-level", "6"}, false},
        {"the log in a file", {"--log-file", "{{LOG}}"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        const fs::path log = directory / "run.log";
        const MeasureRun run = runMeasure(directory, withExtra({"--controller", refusing.url()}, c.extra, log));
        ASSERT_TRUE(run.exit.ended) << run.out << run.err;
        EXPECT_EQ(run.status(), 1);
        const std::string console = run.out + run.err;
        // The registration and the control document.
        EXPECT_EQ(countOf(console, "Connection refused"), 2U) << console;
        EXPECT_EQ(countOf(console, "vyl-measure: request failed: POST " + refusing.url() + "/api/v1/"), 2U) << console;
        EXPECT_TRUE(contains(run.out, noDocumentLines(refusing.url()))) << run.out;
        if (c.logFile) {
            const std::string text = readWholeFile(log);
            EXPECT_EQ(countOf(text, "[Error]: Poco exception during request: Connection refused"), 2U) << text;
        }
    }
}

// The console shows progress, warnings, errors and the summary; the full log,
// with what the clean-up really did, is one option away.
TEST(VylMeasureQuietRun, TheConsoleIsReadableAndTheFullLogOneOptionAway) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool informationOnConsole;
    };
    const Case cases[] = {
        {"default", {}, false},
        {"a log file", {"--log-file", "{{LOG}}"}, false},
        {"information on the console", {"--log-level", "6"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer peer;
        peer.setControlDocumentText(documentWith({"echo quiet", "true"}, peer.collectorUrl()));
        TempDir directory;
        const fs::path log = directory / "run.log";
        const MeasureRun run =
            runMeasure(directory, withExtra({"--controller", peer.controllerUrl(), "--agent-uuid", agentUuid}, c.extra, log));
        ASSERT_TRUE(run.exit.ended) << run.out << run.err;
        EXPECT_EQ(run.status(), 0) << run.out << run.err;
        const std::string console = run.out + run.err;
        EXPECT_EQ(contains(console, "[Information]"), c.informationOnConsole) << console;
        EXPECT_TRUE(contains(run.out, "[progress] 100%")) << run.out;
        EXPECT_EQ(outcomeOf(run.out, "CMD 7000"), "finished: exit code 0") << run.out;
        // No line about a program that was never run, whatever the level.
        EXPECT_FALSE(contains(console, "Killing ")) << console;
        if (!c.informationOnConsole) {
            EXPECT_LT(countOf(console, "\n"), 20U) << console;
        }
        if (fs::exists(log)) {
            const std::string text = readWholeFile(log);
            EXPECT_TRUE(contains(text, "Trying to kill some processes to clean up:")) << text;
            EXPECT_TRUE(contains(text, "ended no process group: ")) << text;
            EXPECT_FALSE(contains(text, "Killing ")) << text;
            EXPECT_TRUE(contains(text, "[Information]: Starting run")) << text;
        }
    }
}

}  // namespace
