#include "helper/ProbeHelper.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "helper/CommandLineHelper.h"
#include "support/RecordingChannel.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tervane::measurement_library::CommandLineException;
using tervane::measurement_library::CommandLineHelper;
using tervane::measurement_library::ProbeHelper;
using tervane::measurement_library::RunningProcessGroup;
using testing::HasSubstr;
using testing::Not;

const std::regex upperCaseUuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
const std::regex upperCaseVersion4Uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");

using TemporaryDirectory = tervane::testing::TempDir;

// Records what one logger writes at information level and above.
class LogCapture : public tervane::testing::ScopedLogCapture {
public:
    explicit LogCapture(const std::string& loggerName, int level = Poco::Message::PRIO_INFORMATION)
        : ScopedLogCapture(loggerName, level) {}
};

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::optional<std::string> firstLineOf(const fs::path& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return std::nullopt;
    }
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

std::string osReleaseValue(const std::string& key) {
    std::ifstream file("/etc/os-release");
    std::string line;
    std::string value;
    while (std::getline(file, line)) {
        if (line.rfind(key + "=", 0) == 0) {
            value = line.substr(key.size() + 1);
        }
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// ---------------------------------------------------------------------------
// Facts under a fake root
//
// Children run with the environment the command runner took at its first use,
// so facts under another VYL_SYSROOT are asked by a fresh copy of this test
// program: the test that needs them runs itself again with the fake root in its
// environment, and that copy only writes the facts to a file.

constexpr const char* factsFileVariable = "PROBE_HELPER_TEST_FACTS_FILE";

using Facts = std::map<std::string, std::string>;

bool writeFactsWhenFreshCopy() {
    const char* file = std::getenv(factsFileVariable);
    if (file == nullptr) {
        return false;
    }
    std::ofstream out(file);
    const auto put = [&out](const char* key, const std::optional<std::string>& value) {
        if (value) {
            out << key << '=' << *value << '\n';
        }
    };
    put("hostname", ProbeHelper::getHostname());
    put("osName", ProbeHelper::getOsName());
    put("osVersion", ProbeHelper::getOsVersion());
    put("model", ProbeHelper::getModel());
    put("codeName", ProbeHelper::getCodeName());
    put("boardId", ProbeHelper::getBoardId());
    out << "done=1\n";
    return true;
}

// `extraEnvironment`: entries (NAME=value) put in place of the copy's own.
Facts factsUnderRoot(const fs::path& root, const std::vector<std::string>& extraEnvironment = {}) {
    TemporaryDirectory scratch;
    const fs::path factsFile = scratch.path() / "facts";
    const fs::path logFile = scratch.path() / "copy.log";
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string program = CommandLineHelper::getProgramLocation().string();

    std::vector<std::string> environment;
    const auto replaced = [&](const std::string& text) {
        return std::any_of(extraEnvironment.begin(), extraEnvironment.end(), [&](const std::string& extra) {
            return text.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0;
        });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("VYL_SYSROOT=", 0) != 0 && text.rfind(std::string(factsFileVariable) + "=", 0) != 0 &&
            !replaced(text)) {
            environment.push_back(text);
        }
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    environment.push_back("VYL_SYSROOT=" + root.string());
    environment.push_back(std::string(factsFileVariable) + "=" + factsFile.string());
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    char* argv[] = {program.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start a fresh copy: " << rc;
        return {};
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + tervane::testing::scaled(30s);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the fresh copy did not end";
            return {};
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(logFile);

    Facts facts;
    std::ifstream in(factsFile);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    EXPECT_EQ(facts["done"], "1") << readFile(logFile);
    return facts;
}

std::string machineName() {
    utsname names{};
    ::uname(&names);
    return names.machine;
}

TEST(DeviceFactsUnderFakeRoot, EmptyRootGivesTheZeroBoardIdAndFallbacks) {
    if (writeFactsWhenFreshCopy()) {
        return;
    }
    TemporaryDirectory root;
    Facts facts = factsUnderRoot(root.path());
    EXPECT_EQ(facts["boardId"], "000000000000000");
    EXPECT_EQ(facts.count("osName"), 0U) << facts["osName"];
    EXPECT_EQ(facts.count("osVersion"), 0U) << facts["osVersion"];
    EXPECT_EQ(facts["model"], "Linux computer");
    EXPECT_EQ(facts["codeName"], machineName());
    EXPECT_FALSE(facts["hostname"].empty());
}

TEST(DeviceFactsUnderFakeRoot, FirmwareAndOsReleaseFactsAreTakenAsTheyStand) {
    if (writeFactsWhenFreshCopy()) {
        return;
    }
    TemporaryDirectory root;
    writeFile(root.path() / "etc/os-release",
              "PRETTY_NAME=\"Not this one\"\nNAME=\"Fake \\\"Quoted\\\" \\$OS\"\nVERSION_ID='1.2.3'\n");
    writeFile(root.path() / "sys/class/dmi/id/product_name", "Fake Model 9000  \n");
    writeFile(root.path() / "sys/class/dmi/id/board_name", "FM-9000\n");
    writeFile(root.path() / "sys/class/dmi/id/product_uuid", "4c4c4544-0031-3510-8052-b4c04f4e3732\n");
    writeFile(root.path() / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");

    Facts facts = factsUnderRoot(root.path());
    EXPECT_EQ(facts["osName"], "Fake \"Quoted\" $OS");
    EXPECT_EQ(facts["osVersion"], "1.2.3");
    EXPECT_EQ(facts["model"], "Fake Model 9000");
    EXPECT_EQ(facts["codeName"], "FM-9000");
    EXPECT_EQ(facts["boardId"], "4C4C4544-0031-3510-8052-B4C04F4E3732");
}

TEST(DeviceFactsUnderFakeRoot, BoardIdFromTheMachineIdIsStableAndDoesNotRevealIt) {
    if (writeFactsWhenFreshCopy()) {
        return;
    }
    const auto boardIdFor = [](const std::string& machineId) {
        TemporaryDirectory root;
        writeFile(root.path() / "etc/machine-id", machineId + "\n");
        writeFile(root.path() / "etc/os-release", "VERSION_ID=7\n");
        Facts facts = factsUnderRoot(root.path());
        EXPECT_EQ(facts["osName"], "Linux");  // os-release's default NAME
        EXPECT_EQ(facts["osVersion"], "7");
        return facts["boardId"];
    };
    const std::string first = boardIdFor("0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(std::regex_match(first, upperCaseVersion4Uuid)) << first;
    std::string withoutDashes = first;
    std::erase(withoutDashes, '-');
    EXPECT_NE(withoutDashes, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(boardIdFor("0123456789abcdef0123456789abcdef"), first);
    EXPECT_NE(boardIdFor("fedcba9876543210fedcba9876543210"), first);
    // Not a machine ID: no identifier at all.
    EXPECT_EQ(boardIdFor("not-hex-at-all-not-hex-at-all-xx"), "000000000000000");
}

// Every fact costs one shell start: the shell that reads its command is
// started by this program itself, never by another shell in between. A `sh`
// first on the search path notes the program that started it.
TEST(DeviceFactsUnderFakeRoot, EachFactIsAskedThroughOneShell) {
    if (writeFactsWhenFreshCopy()) {
        return;
    }
    TemporaryDirectory root;
    writeFile(root.path() / "etc/os-release", "NAME=\"One Shell OS\"\nVERSION_ID=4\n");
    writeFile(root.path() / "sys/class/dmi/id/product_uuid", "4c4c4544-0031-3510-8052-b4c04f4e3732\n");
    TemporaryDirectory tools;
    const fs::path starts = tools.path() / "starts";
    writeFile(tools.path() / "bin/sh", "#!/bin/sh\ncat /proc/$PPID/comm >> " + CommandLineHelper::quoteArgument(starts.string()) +
                                           "\nexec /bin/sh \"$@\"\n");
    fs::permissions(tools.path() / "bin/sh", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    Facts facts = factsUnderRoot(root.path(), {"PATH=" + (tools.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")});
    EXPECT_EQ(facts["osName"], "One Shell OS");
    EXPECT_EQ(facts["boardId"], "4C4C4544-0031-3510-8052-B4C04F4E3732");

    std::vector<std::string> parents;
    std::ifstream in(starts);
    for (std::string line; std::getline(in, line);) parents.push_back(line);
    // hostname, OS name and version, model, code name, board identifier.
    EXPECT_EQ(parents.size(), 6u);
    // The kernel keeps the first 15 bytes of a program's name.
    const std::string self = CommandLineHelper::getProgramLocation().filename().string().substr(0, 15);
    EXPECT_THAT(parents, testing::Each(self));
}

// ---------------------------------------------------------------------------
// Facts of this machine, through the platform's stand-ins

TEST(ProbeHelper, FactsOfThisMachineAreAllThere) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(ProbeHelper::getHostname(), std::string(name));
    EXPECT_EQ(ProbeHelper::getOsName(), osReleaseValue("NAME"));
    EXPECT_EQ(ProbeHelper::getOsVersion(), osReleaseValue("VERSION_ID"));

    const auto model = ProbeHelper::getModel();
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(*model, firstLineOf("/sys/class/dmi/id/product_name").value_or("Linux computer"));
    const auto codeName = ProbeHelper::getCodeName();
    ASSERT_TRUE(codeName.has_value());
    EXPECT_EQ(*codeName, firstLineOf("/sys/class/dmi/id/board_name").value_or(machineName()));

    const std::string boardId = ProbeHelper::getBoardId();
    EXPECT_TRUE(std::regex_match(boardId, upperCaseUuid)) << boardId;
    EXPECT_EQ(ProbeHelper::getBoardId(), boardId);
}

TEST(ProbeHelper, ImageFactsAreEmptyOnAMachineThatIsNoProbe) {
    if (fs::exists("/etc/tervane/tervane.cfg")) {
        GTEST_SKIP() << "this machine is a probe image";
    }
    testing::internal::CaptureStdout();
    const auto imageName = ProbeHelper::getImageName();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(imageName, std::nullopt);
    // The file's absence is the normal case: no command complains of it.
    EXPECT_THAT(printed, Not(HasSubstr("stderr: ")));
    EXPECT_THAT(printed, Not(HasSubstr("tervane.cfg")));
    if (osReleaseValue("BUILD_TIMESTAMP").empty()) {
        EXPECT_EQ(ProbeHelper::getImageBuildTimestampStr(), std::nullopt);
    }
}

// ---------------------------------------------------------------------------
// Pure rules

TEST(ProbeHelper, SplitColonReturnsTheTrimmedSecondPiece) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"no text", std::nullopt, std::nullopt},
        {"three pieces give the middle one", "a:b:c", "b"},
        {"no colon", "Model Name MacBook", std::nullopt},
        {"empty text", "", std::nullopt},
        {"only colon at the end gives empty text", "Model Name:", ""},
        {"hardware overview line", "      Model Name: MacBook Pro", "MacBook Pro"},
        {"blanks around a word", "key:   word \t ", "word"},
        {"empty second piece", "::x", ""},
        {"line break and carriage return", "k:\tv\r\n", "v"},
        {"identifier with comma", "Model Identifier: MacBookPro16,1", "MacBookPro16,1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProbeHelper::splitColonReturnSecondPart(c.text), c.expected);
    }
}

TEST(ProbeHelper, BuildTimeEndsInZ) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"2023-04-05T06:07:08", "2023-04-05T06:07:08Z"},
        {"2023-04-05T06:07:08Z", "2023-04-05T06:07:08Z"},
        {"20230405", "20230405Z"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        EXPECT_EQ(ProbeHelper::withZuluSuffix(c.text), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Killing leftover programs

using tervane::testing::eventually;

// One command line run through the helper on a thread of its own.
class BackgroundCall {
public:
    explicit BackgroundCall(std::string command) : command_(std::move(command)) {
        thread_ = std::thread([this] {
            const auto start = std::chrono::steady_clock::now();
            try {
                CommandLineHelper::executeOnCommandLine(command_, 10s, "", "", "", false);
                failure_ = "<returned normally>";
            } catch (const CommandLineException& exception) {
                failure_ = exception.what();
            }
            took_ = std::chrono::steady_clock::now() - start;
        });
    }
    ~BackgroundCall() {
        if (thread_.joinable()) {
            // Never leave the thread behind a failed assertion.
            CommandLineHelper::killRunningProcessGroups(
                [this](const RunningProcessGroup& group) { return group.command == command_; });
            thread_.join();
        }
    }
    const std::string& command() const { return command_; }
    void join() { thread_.join(); }
    const std::string& failure() const { return failure_; }
    std::chrono::steady_clock::duration took() const { return took_; }

    std::optional<pid_t> processGroup() const {
        for (const auto& group : CommandLineHelper::runningProcessGroups()) {
            if (group.command == command_) {
                return group.processGroupId;
            }
        }
        return std::nullopt;
    }

private:
    std::string command_;
    std::string failure_;
    std::chrono::steady_clock::duration took_{};
    std::thread thread_;
};

// A process the test starts itself, not through the helper, in a group of its own.
class UnrelatedProcess {
public:
    explicit UnrelatedProcess(const fs::path& program) {
        std::string path = program.string();
        std::string seconds = "30";
        char* argv[] = {path.data(), seconds.data(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int rc = posix_spawn(&pid_, path.c_str(), nullptr, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) {
            throw std::runtime_error("cannot start " + path);
        }
    }
    ~UnrelatedProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool running() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

// The lines of a kill: the program's own line for each group of it that was
// ended, in the table's order, and the count; no line about a program that
// was not running.
std::vector<std::string> expectedKillLines(const std::vector<std::pair<std::string, std::string>>& killed,
                                           const std::string& noneLine = "") {
    std::vector<std::string> lines = {"Trying to kill some processes to clean up:"};
    for (const auto& [name, description] : killed) {
        lines.push_back("Killing " + name + ": " + description);
    }
    lines.push_back(killed.empty() ? noneLine
                                   : "ended " + std::to_string(killed.size()) +
                                         " of the process groups this program started");
    return lines;
}

TEST(ProbeHelper, KillAllEndsTheProgramsThisLibraryRunsAndNothingElse) {
    TemporaryDirectory temporary;
    fs::create_directories(temporary.path() / "own");
    fs::create_directories(temporary.path() / "unrelated");
    for (const char* name : {"own/node", "own/miniooni", "unrelated/node"}) {
        fs::create_symlink("/bin/sleep", temporary.path() / name);
    }
    UnrelatedProcess unrelated(temporary.path() / "unrelated/node");

    BackgroundCall sleep("sleep 30");
    BackgroundCall node(CommandLineHelper::quoteArgument((temporary.path() / "own/node").string()) + " 30");
    BackgroundCall miniooni(CommandLineHelper::quoteArgument((temporary.path() / "own/miniooni").string()) + " 30");
    std::optional<pid_t> sleepGroup;
    std::optional<pid_t> nodeGroup;
    std::optional<pid_t> minioGroup;
    ASSERT_TRUE(eventually([&] {
        sleepGroup = sleep.processGroup();
        nodeGroup = node.processGroup();
        minioGroup = miniooni.processGroup();
        return sleepGroup && nodeGroup && minioGroup;
    })) << "the calls never started";

    LogCapture log("ProbeHelper");
    const auto start = std::chrono::steady_clock::now();
    const auto killed = ProbeHelper::killAllExternalPrograms();
    EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(1s, 10s));
    // The groups it ended, program by program, and no other.
    std::vector<pid_t> killedGroups;
    for (const auto& group : killed) killedGroups.push_back(group.processGroupId);
    EXPECT_EQ(killedGroups, (std::vector<pid_t>{*nodeGroup, *minioGroup}));
    node.join();
    miniooni.join();
    // A command that runs none of the measurement programs is left alone.
    EXPECT_TRUE(CommandLineHelper::runningProcessGroups().size() >= 1);
    CommandLineHelper::killRunningProcessGroups(
        [&](const RunningProcessGroup& group) { return group.processGroupId == *sleepGroup; });
    sleep.join();
    EXPECT_EQ(sleep.failure(), "cmd failed with exit code 9");

    for (const auto* call : {&node, &miniooni}) {
        SCOPED_TRACE(call->command());
        EXPECT_EQ(call->failure(), "cmd failed with exit code 9");
        // Not killed, the programs run their 30 s.
        EXPECT_LT(call->took(), tervane::testing::scaled(5s, 20s));
    }
    const auto described = [](pid_t group, const std::string& command) {
        return "killed process group " + std::to_string(group) + " (" + command + ")";
    };
    EXPECT_EQ(log.texts(), expectedKillLines({{"node", described(*nodeGroup, node.command())},
                                              {"miniooni", described(*minioGroup, miniooni.command())}}));
    for (const auto& line : log.texts()) {
        EXPECT_EQ(line.find("iperf3"), std::string::npos) << "a line about a program that never ran: " << line;
    }
    EXPECT_TRUE(unrelated.running()) << "a process the library did not start was killed";
}

TEST(ProbeHelper, KillAllThatEndsNothingSaysSo) {
    {
        SCOPED_TRACE("nothing running");
        LogCapture log("ProbeHelper");
        ProbeHelper::killAllExternalPrograms();
        EXPECT_EQ(log.texts(), expectedKillLines({}, "ended no process group: this program runs no command now"));
    }
    {
        SCOPED_TRACE("a command that runs none of the programs");
        BackgroundCall sleep("sleep 30");
        ASSERT_TRUE(eventually([&] { return sleep.processGroup().has_value(); }));
        LogCapture log("ProbeHelper");
        EXPECT_TRUE(ProbeHelper::killAllExternalPrograms().empty());
        EXPECT_EQ(log.texts(), expectedKillLines({}, "ended no process group: none of the 1 command this program "
                                                     "runs now is one of those"));
        EXPECT_TRUE(sleep.processGroup().has_value()) << "the command was ended";
    }
}

TEST(ProbeHelper, KillAllKillsWhateverTheLogLevel) {
    TemporaryDirectory temporary;
    fs::create_symlink("/bin/sleep", temporary.path() / "iperf3");
    BackgroundCall call(CommandLineHelper::quoteArgument((temporary.path() / "iperf3").string()) + " 30");
    ASSERT_TRUE(eventually([&] { return call.processGroup().has_value(); }));
    LogCapture quiet("ProbeHelper", Poco::Message::PRIO_FATAL);
    ProbeHelper::killAllExternalPrograms();
    call.join();
    EXPECT_EQ(call.failure(), "cmd failed with exit code 9");
    EXPECT_TRUE(quiet.texts().empty());
}

}  // namespace
