// The "PROGRAM" task: the two server requests against the loopback peer, the
// system profile through the platform's stand-in, and configured programs.

#include "tasks/ProgramTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EngineTaskTesting.h"
#include "ToolPath.h"
#include "peers/ControllerPeer.h"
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
using testing::ControllerPeer;
using testing::FakeProgram;
using testing::ScopedEnvironmentVariable;
using testing::TempDir;
using testing::writeWholeFile;

std::unique_ptr<ProgramTaskConfiguration> programConfiguration(const std::string& taskName,
                                                               const std::string& program,
                                                               const std::string& arguments) {
    auto configuration = std::make_unique<ProgramTaskConfiguration>();
    configuration->taskName = taskName;
    configuration->program = program;
    configuration->arguments = arguments;
    configuration->concurrency_group = 2;
    return configuration;
}

struct Ran {
    std::unique_ptr<BaseTask> task;
    ProgramTaskResult result;
};

Ran run(ProgramTaskConfiguration& configuration) {
    Ran ran{ProgramTask::createInstance(&configuration), {}};
    ran.task->runTask();
    const std::unique_ptr<TaskResult> result = ran.task->getResult();
    const auto* program = dynamic_cast<const ProgramTaskResult*>(result.get());
    if (program == nullptr) {
        throw std::logic_error("no program result");
    }
    ran.result = *program;
    return ran;
}

TEST(ProgramTask, TakesOnlyProgramConfigurations) {
    ProgramTaskConfiguration program;
    CommandLineTaskConfiguration command;
    TcpTaskConfiguration tcp;
    tcp.qostest = "PROGRAM";
    EXPECT_TRUE(ProgramTask::canHandleTestRequest(&program));
    EXPECT_FALSE(ProgramTask::canHandleTestRequest(nullptr));
    EXPECT_FALSE(ProgramTask::canHandleTestRequest(&command));
    EXPECT_FALSE(ProgramTask::canHandleTestRequest(&tcp));
    const auto task = ProgramTask::createInstance(&program);
    EXPECT_EQ(task->name(), "PROGRAM");
    EXPECT_EQ(task->configuration, &program);

    EXPECT_EQ(failureOf(*ProgramTask::createInstance(nullptr)).message, "No configuration provided");
    EXPECT_EQ(failureOf(*ProgramTask::createInstance(&tcp)).message,
              "Configuration is not a Program Task configuration");
}

TEST(ProgramTask, ServerRequestsJudgeTheAnswer) {
    ControllerPeer peer;
    peer.setAnswer("GET", "/program/load", 200, "load: 0.42", "text/plain");
    peer.setAnswer("GET", "/program/traceroute", 200, "1 192.0.2.1 0.3 ms", "text/plain");
    peer.setAnswer("GET", "/program/busy", 503, "try later", "text/plain");
    std::string closedAddress;
    {
        ControllerPeer closed;
        closedAddress = closed.url("/program/load");
    }
    struct Case {
        const char* name;
        const char* taskName;
        std::string address;
        const char* result;
        const char* output;
        std::optional<std::string> requestedPath;  // what the peer saw, if it was asked
    };
    const Case cases[] = {
        {"load", "PROGRAM_SERVER_LOAD", peer.url("/program/load"), "OK", "load: 0.42", "/program/load"},
        {"traceroute", "PROGRAM_SERVER_TRACEROUTE", peer.url("/program/traceroute"), "OK", "1 192.0.2.1 0.3 ms",
         "/program/traceroute"},
        {"server error: the page is kept, the result is no success", "PROGRAM_SERVER_LOAD", peer.url("/program/busy"),
         "ERROR", "try later", "/program/busy"},
        {"nothing at the address", "PROGRAM_SERVER_TRACEROUTE", peer.url("/program/none"), "ERROR",
         R"({"errors":[{"code":404,"message":"no resource at /program/none"}]})", "/program/none"},
        {"no server", "PROGRAM_SERVER_LOAD", closedAddress, "ERROR", "", std::nullopt},
        {"no address", "PROGRAM_SERVER_LOAD", "", "ERROR", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearRequests();
        // The program and its arguments of a built-in name are never run.
        auto configuration = programConfiguration(c.taskName, "/nonexistent/program", c.address);
        const Ran ran = run(*configuration);
        EXPECT_EQ(ran.task->status, TASK_STATUS_OK);
        EXPECT_EQ(ran.result.result, c.result);
        EXPECT_EQ(ran.result.output, c.output);
        EXPECT_EQ(ran.result.task_name, c.taskName);
        const auto requests = peer.requests();
        if (c.requestedPath) {
            ASSERT_EQ(requests.size(), 1U);
            EXPECT_EQ(requests[0].method, "GET");
            EXPECT_EQ(requests[0].path(), *c.requestedPath);
            EXPECT_EQ(requests[0].body, "");
        } else {
            EXPECT_TRUE(requests.empty());
        }
    }
}

// The command runner takes its children's environment once, at its first
// command; so from before the first test, the platform's stand-ins run from a
// copy that a test may replace a tool of, and describe a small fake machine.
class StandInEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        tools.emplace("vyl-tools-");
        machine.emplace("vyl-machine-");
        for (const char* tool : {"sw_vers", "system_profiler", "ioreg"}) {
            restoreTool(tool);
        }
        const std::pair<const char*, const char*> files[] = {
            {"etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"},
            {"proc/sys/kernel/hostname", "probe-7\n"},
            {"proc/uptime", "183900.25 12.00\n"},
            {"proc/meminfo", "MemTotal:       16315728 kB\nMemFree:         1000000 kB\nSwapTotal:       2097148 kB\n"},
            {"proc/mounts", "proc /proc proc rw 0 0\n/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
                            "/dev/nvme0n1p1 /boot/efi vfat ro,relatime 0 0\n"},
            {"proc/modules", "nf_tables 319488 2 - Live 0x0\nx_tables 53248 1 - Live 0x0\nloop 32768 0 - Live 0x0\n"},
            {"sys/class/dmi/id/product_name", "ThinkCentre M75q\n"},
            {"sys/class/dmi/id/board_name", "3136\n"},
            {"sys/class/net/enp1s0/type", "1\n"},
            {"sys/class/net/enp1s0/address", "52:54:00:12:34:56\n"},
            {"sys/class/net/enp1s0/operstate", "up\n"},
            {"sys/class/net/enp1s0/mtu", "1500\n"},
            {"sys/class/net/lo/type", "772\n"},
            {"sys/class/net/lo/address", "00:00:00:00:00:00\n"},
            {"sys/class/net/lo/operstate", "unknown\n"},
            {"sys/class/net/lo/mtu", "65536\n"},
        };
        for (const auto& [name, content] : files) {
            fs::create_directories((machine->path() / name).parent_path());
            writeWholeFile(machine->path() / name, content);
        }
        fs::create_directories(machine->path() / "proc/net/netfilter");
        toolsVariable.emplace("VYL_PLATFORM_BIN", tools->str());
        sysrootVariable.emplace("VYL_SYSROOT", machine->str());
    }
    void TearDown() override {
        sysrootVariable.reset();
        toolsVariable.reset();
        machine.reset();
        tools.reset();
    }

    // Puts the stand-in `tool` back into the copy.
    static void restoreTool(const std::string& tool) {
        fs::copy_file(fs::path(original) / tool, tools->path() / tool, fs::copy_options::overwrite_existing);
    }

    static inline std::string original = platform::toolDirectory();
    static inline std::optional<TempDir> tools;
    static inline std::optional<TempDir> machine;
    std::optional<ScopedEnvironmentVariable> toolsVariable;
    std::optional<ScopedEnvironmentVariable> sysrootVariable;
};

const auto* const standIns = ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

TEST(ProgramTask, SystemProfileComesFromThePlatformStandIn) {
    // The program and its arguments play no part.
    auto configuration = programConfiguration("PROGRAM_CLIENT_SYSINFO", "/nonexistent/program", "--flag");
    configuration->qos_test_uid = "31";
    Ran ran = run(*configuration);
    EXPECT_EQ(ran.task->status, TASK_STATUS_OK);
    EXPECT_EQ(ran.result.result, "OK");
    EXPECT_EQ(ran.result.output, testing::readWholeFile(engine_testing::fixture("programs/system-profile.txt")));
    EXPECT_EQ(engine_testing::reportedJson(ran.result), engine_testing::golden("program-client-sysinfo.json"));
}

// A system_profiler of the test's own in place of the stand-in, while it exists.
class FakeSystemProfiler {
public:
    explicit FakeSystemProfiler(const std::string& body) {
        program.emplace(StandInEnvironment::tools->path(), "system_profiler", body);
    }
    ~FakeSystemProfiler() {
        program.reset();
        StandInEnvironment::restoreTool("system_profiler");
    }

    std::optional<FakeProgram> program;
};

TEST(ProgramTask, SystemProfileAsksForTheSixDataTypesAndFailsWithTheTool) {
    {
        FakeSystemProfiler profiler("printf 'Software:\\n\\n    x\\n'");
        auto configuration = programConfiguration("PROGRAM_CLIENT_SYSINFO", "", "");
        const Ran ran = run(*configuration);
        EXPECT_EQ(ran.result.output, "Software:\n\n    x\n");
        const FakeProgram::Call call = profiler.program->onlyCall();
        EXPECT_EQ(call.arguments, (std::vector<std::string>{"SPSoftwareDataType", "SPHardwareDataType",
                                                            "SPMemoryDataType", "SPStorageDataType",
                                                            "SPNetworkDataType", "SPFirewallDataType"}));
        EXPECT_EQ(call.input, "");
    }
    {
        FakeSystemProfiler profiler("echo partial; exit 2");
        auto configuration = programConfiguration("PROGRAM_CLIENT_SYSINFO", "", "");
        const auto direct = ProgramTask::createInstance(configuration.get());
        try {
            direct->doRunTask();
            ADD_FAILURE() << "no failure";
        } catch (const CommandLineException& e) {
            EXPECT_STREQ(e.what(), "cmd failed with exit code 2");
        }
        const Ran ran = run(*configuration);
        EXPECT_EQ(ran.task->status, TASK_STATUS_ERROR);
        EXPECT_EQ(ran.result.status, "ERROR");
        EXPECT_EQ(ran.result.result, "");
        EXPECT_EQ(ran.result.output, "");
    }
}

TEST(ProgramTask, SystemProfileThatDoesNotEndInTenSecondsFailsTheTask) {
    FakeSystemProfiler profiler("echo started; sleep 30");
    auto configuration = programConfiguration("PROGRAM_CLIENT_SYSINFO", "", "");
    const auto task = ProgramTask::createInstance(configuration.get());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(task->doRunTask(), CommandLineTimeoutException);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 10s);
    // Not ended at its limit, the program runs its 30 s.
    EXPECT_LT(elapsed, 10s + tervane::testing::scaled(10s, 15s));
}

TEST(ProgramTask, ConfiguredProgramRunsAsTheCommandLineStands) {
    const TempDir directory;
    const FakeProgram tool(directory.path(), "tool", "echo \"tool ran with $#\"");
    struct Case {
        const char* name;
        const char* taskName;
        std::string program;
        std::string arguments;
        const char* result;
        const char* output;
        std::optional<std::vector<std::string>> toolArguments;  // when the fake tool ran
    };
    const Case cases[] = {
        {"two lines, each with its line break", "PROGRAM_ECHO", "printf", R"('a\nb\n')", "OK", "a\nb\n",
         std::nullopt},
        {"a warning on standard error", "PROGRAM_WARN", "sh", "-c 'echo out; echo careful >&2'", "ERROR", "out\n",
         std::nullopt},
        {"the shell splits the arguments", "PROGRAM_TOOL", tool.path().string(), "one 'two three'", "OK",
         "tool ran with 2\n", std::vector<std::string>{"one", "two three"}},
        {"no program: nothing runs", "PROGRAM_NOTHING", "", "ignored", "", "", std::nullopt},
        {"a built-in name in lower case is none", "program_server_load", "", "http://127.0.0.1:1/", "", "",
         std::nullopt},
        {"nor does it stop its program", "program_client_sysinfo", "printf", "'%s' mine", "OK", "mine\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = programConfiguration(c.taskName, c.program, c.arguments);
        const Ran ran = run(*configuration);
        EXPECT_EQ(ran.task->status, TASK_STATUS_OK);
        EXPECT_EQ(ran.result.status, "OK");
        EXPECT_EQ(ran.result.result, c.result);
        EXPECT_EQ(ran.result.output, c.output);
        EXPECT_EQ(ran.result.task_name, c.taskName);
        if (c.toolArguments) {
            const auto calls = tool.calls();
            ASSERT_EQ(calls.size(), 1U);
            EXPECT_EQ(calls.back().arguments, *c.toolArguments);
            EXPECT_EQ(calls.back().input, "");
        }
    }
    EXPECT_EQ(tool.calls().size(), 1U);
}

TEST(ProgramTask, ConfiguredProgramThatFailsFailsTheTask) {
    auto configuration = programConfiguration("PROGRAM_FAIL", "sh", "-c 'echo out; exit 4'");
    const auto direct = ProgramTask::createInstance(configuration.get());
    try {
        direct->doRunTask();
        ADD_FAILURE() << "no failure";
    } catch (const CommandLineException& e) {
        EXPECT_STREQ(e.what(), "cmd failed with exit code 4");
    }
    const Ran ran = run(*configuration);
    EXPECT_EQ(ran.task->status, TASK_STATUS_ERROR);
    EXPECT_EQ(ran.result.result, "");

    // Not found: the shell's 127.
    auto missing = programConfiguration("PROGRAM_MISSING", "/nonexistent/program", "x");
    EXPECT_EQ(run(*missing).task->status, TASK_STATUS_ERROR);
}

TEST(ProgramTask, ConfiguredProgramStillRunningAfterTenSecondsIsATimeOut) {
    auto configuration = programConfiguration("PROGRAM_SLOW", "sh", "-c 'echo started; sleep 30'");
    const auto start = std::chrono::steady_clock::now();
    const Ran ran = run(*configuration);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 10s);
    // Not ended at its limit, the program runs its 30 s.
    EXPECT_LT(elapsed, 10s + tervane::testing::scaled(10s, 15s));
    EXPECT_EQ(ran.task->status, TASK_STATUS_OK);
    EXPECT_EQ(ran.result.result, "TIMEOUT");
}

TEST(ProgramTask, ReportedJsonOfAConfiguredProgram) {
    auto configuration = programConfiguration("PROGRAM_ECHO", "echo", "http://127.0.0.1:8080/program/output");
    configuration->qos_test_uid = "12";
    Ran ran = run(*configuration);
    EXPECT_EQ(engine_testing::reportedJson(ran.result), engine_testing::golden("program-echo.json"));
}

}  // namespace
}  // namespace tervane::measurement_library
