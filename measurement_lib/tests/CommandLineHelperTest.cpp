#include "helper/CommandLineHelper.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ToolPath.h"
#include "support/RecordingChannel.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tervane::measurement_library::CommandLineException;
using tervane::measurement_library::CommandLineHelper;
using tervane::measurement_library::CommandLineResult;
using tervane::measurement_library::CommandLineTimeoutException;
using tervane::measurement_library::CommandText;
using tervane::measurement_library::RunningProcessGroup;
using testing::HasSubstr;

// Records what one logger writes at information level and above.
class LogCapture : public tervane::testing::ScopedLogCapture {
public:
    explicit LogCapture(const std::string& loggerName, int level = Poco::Message::PRIO_INFORMATION)
        : ScopedLogCapture(loggerName, level) {}
};
using TemporaryDirectory = tervane::testing::TempDir;

std::unique_ptr<CommandLineResult> run(const std::string& command, std::chrono::nanoseconds timeout = 5s,
                                       const std::string& input = "", const std::string& resStart = "",
                                       const std::string& resEnd = "", bool keepLineBreaks = false) {
    return CommandLineHelper::executeOnCommandLine(command, timeout, input, resStart, resEnd, keepLineBreaks);
}

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CommandLineException& exception) {
        return exception.what();
    }
    return "<no CommandLineException>";
}

// A process that was sent SIGKILL is gone, or a zombie its new parent has not reaped yet.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return true;
    }
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto afterName = content.rfind(')');
    return afterName != std::string::npos && content.compare(afterName, 4, ") Z ") == 0;
}

bool processEndsWithin(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!processEnded(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

using tervane::testing::eventually;

std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// The output window

struct WindowCase {
    const char* name;
    std::string text;
    std::string resStart;
    std::string resEnd;
    bool keepLineBreaks;
    std::string expected;
};

const WindowCase windowCases[] = {
    {"markers keep x and y", "a\nSTART x\ny END z\nw\n", "START ", " END", false, "xy"},
    {"markers keep x and y with line breaks", "a\nSTART x\ny END z\nw\n", "START ", " END", true, "x\ny\n"},
    {"start marker that never occurs", "a\nb\n", "START", "END", true, ""},
    {"end marker that never occurs keeps the rest", "a\nSTARTx\ny\nz\n", "START", "END", true, "x\ny\nz\n"},
    {"end marker is not looked for in the start line", "STARTx END\ny END\nz\n", "START", " END", false, "x ENDy"},
    {"no markers join lines", "one\ntwo\nthree\n", "", "", false, "onetwothree"},
    {"no markers keep line breaks", "one\ntwo\n", "", "", true, "one\ntwo\n"},
    {"a last line without line break counts", "one\ntwo", "", "", true, "one\ntwo\n"},
    {"empty lines count", "\n\nx\n", "", "", true, "\n\nx\n"},
    {"end marker on the first line when inside from the start", "keep END drop\nmore\n", "", " END", true,
     "keep\n"},
    {"first start marker of the line is used", "S1S2rest\n", "S", "", false, "1S2rest"},
    {"empty output", "", "", "", true, ""},
};

// Test names carry the case's name, not the bytes of the case.
void PrintTo(const WindowCase& windowCase, std::ostream* out) { *out << windowCase.name; }

class OutputWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(OutputWindow, KeepsTheTextBetweenTheMarkers) {
    const auto& c = GetParam();
    EXPECT_EQ(CommandLineHelper::applyOutputWindow(c.text, c.resStart, c.resEnd, c.keepLineBreaks), c.expected);
}

TEST_P(OutputWindow, AppliesToWhatARealCommandWrites) {
    const auto& c = GetParam();
    const auto result = run("printf '%s' " + CommandLineHelper::quoteArgument(c.text), 5s, "", c.resStart,
                            c.resEnd, c.keepLineBreaks);
    EXPECT_EQ(result->output, c.expected);
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_FALSE(result->timedOut);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputWindow, testing::ValuesIn(windowCases),
                         [](const testing::TestParamInfo<WindowCase>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------
// Running commands

TEST(CommandLineHelper, HostnameComesBackWithoutItsLineBreak) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const auto result = run("hostname");
    EXPECT_EQ(result->output, name);
    EXPECT_EQ(result->errorOutput, "");
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_FALSE(result->timedOut);
    EXPECT_EQ(CommandLineHelper::simpleExec("hostname", false), name);
    EXPECT_EQ(CommandLineHelper::simpleExecOptional("hostname", true), std::string(name) + "\n");
}

TEST(CommandLineHelper, StandardErrorIsEchoedLoggedAndKept) {
    LogCapture log("CommandLineHelper");
    testing::internal::CaptureStdout();
    const auto result = run("echo out; echo first problem >&2; echo second >&2");
    const std::string echoed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result->output, "out");
    EXPECT_EQ(result->errorOutput, "first problem\nsecond\n");
    EXPECT_THAT(echoed, HasSubstr("stderr: first problem\nstderr: second\n"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR, "stderr: first problem"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR, "stderr: second"));
    const std::string summary = "executing cmd: echo out; echo first problem >&2; echo second >&2, took ";
    const auto records = log->messages();
    const auto line = std::find_if(records.begin(), records.end(), [&](const Poco::Message& record) {
        return record.getPriority() == Poco::Message::PRIO_INFORMATION && record.getText().rfind(summary, 0) == 0;
    });
    ASSERT_NE(line, records.end());
    // The elapsed nanoseconds, then the exit code.
    EXPECT_TRUE(std::regex_match(line->getText().substr(summary.size()), std::regex("[0-9]+ 0"))) << line->getText();
}

TEST(CommandLineHelper, NonZeroExitFailsAfterEchoingStandardError) {
    const std::string command = "echo partial; echo broken >&2; exit 1";
    {
        LogCapture log("CommandLineHelper");
        testing::internal::CaptureStdout();
        const std::string failure = failureOf([&] { run(command); });
        const std::string echoed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(failure, "cmd failed with exit code 1");
        EXPECT_THAT(echoed, HasSubstr("stderr: broken\n"));
        EXPECT_THAT(echoed, HasSubstr("exception on child process execution: cmd failed with exit code 1\n"));
        EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR, "stderr: broken"));
        EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR,
                             "exception on child process execution\ncmd failed with exit code 1"));
        EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_INFORMATION, "executing cmd: " + command + ", took "));
    }
    EXPECT_EQ(failureOf([&] { CommandLineHelper::simpleExec(command, 5s, false); }), "cmd failed with exit code 1");
    EXPECT_EQ(failureOf([&] { CommandLineHelper::simpleExec(command, false); }), "cmd failed with exit code 1");
    EXPECT_EQ(CommandLineHelper::simpleExecOptional(command, 5s, false), std::nullopt);
    EXPECT_EQ(CommandLineHelper::simpleExecOptional(command, false), std::nullopt);
    EXPECT_EQ(failureOf([] { run("exit 42"); }), "cmd failed with exit code 42");
}

// Without the echo the same lines reach the log, and standard output nothing.
TEST(CommandLineHelper, WithoutTheEchoFailuresAreOnlyLogged) {
    CommandLineHelper::echoToStandardOutput = false;
    LogCapture log("CommandLineHelper");
    testing::internal::CaptureStdout();
    const std::string failure = failureOf([] { run("echo broken >&2; exit 1"); });
    const std::string echoed = testing::internal::GetCapturedStdout();
    CommandLineHelper::echoToStandardOutput = true;
    EXPECT_EQ(failure, "cmd failed with exit code 1");
    EXPECT_EQ(echoed, "");
    EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR, "stderr: broken"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR, "exception on child process execution\ncmd failed with exit code 1"));
}

// A command run for its whole outcome: every exit status and a time-out are
// results, standard error comes back unechoed, and only the one line of the
// call is logged.
TEST(CommandLineHelper, ExecuteForResultKeepsEveryOutcomeAsAResult) {
    struct Case {
        const char* command;
        std::chrono::milliseconds timeout;
        std::string output;
        std::string errorOutput;
        int exitCode;
        bool timedOut;
    };
    const Case cases[] = {
        {"echo a; echo b", 5000ms, "a\nb\n", "", 0, false},
        {"echo partial; echo broken >&2; exit 3", 5000ms, "partial\n", "broken\n", 3, false},
        {"kill -TERM $$; sleep 5", 5000ms, "", "", 15, false},
        {"sleep 10", 300ms, "", "", 383, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        LogCapture log("CommandLineHelper");
        testing::internal::CaptureStdout();
        const auto result = CommandLineHelper::executeForResult(c.command, c.timeout, CommandText::AsGiven);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(result->output, c.output);
        EXPECT_EQ(result->errorOutput, c.errorOutput);
        EXPECT_EQ(result->exitCode, c.exitCode);
        EXPECT_EQ(result->timedOut, c.timedOut);
        ASSERT_EQ(log->texts().size(), 1U);
        EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_INFORMATION,
                                         std::string("executing cmd: ") + c.command +
                                             (c.timedOut ? ", timed out after " : ", took ")));
    }
}

TEST(CommandLineHelper, CommandEndedBySignalReportsTheSignalNumber) {
    // Signal 0's group is the command's own: the leader itself is ended by SIGTERM.
    EXPECT_EQ(failureOf([] { run("kill -TERM 0; sleep 5"); }), "cmd failed with exit code 15");
}

TEST(CommandLineHelper, SilentCommandGivesEmptyOptionalButEmptyText) {
    EXPECT_EQ(CommandLineHelper::simpleExecOptional("true", false), std::nullopt);
    EXPECT_EQ(CommandLineHelper::simpleExec("true", false), "");
    EXPECT_EQ(CommandLineHelper::simpleExecOptional("echo hi", false), "hi");
}

TEST(CommandLineHelper, CommandOutlivingItsTimeoutIsKilledAtTheDeadline) {
    LogCapture log("CommandLineHelper");
    const auto start = std::chrono::steady_clock::now();
    const auto result = run("echo early; echo early-error >&2; sleep 5", 300ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(result->timedOut);
    EXPECT_EQ(result->exitCode, 383);
    // What it wrote before it was killed is kept.
    EXPECT_EQ(result->output, "early");
    EXPECT_EQ(result->errorOutput, "early-error\n");
    EXPECT_GE(elapsed, 300ms);
    // A command left to run would take its 5 s.
    EXPECT_LT(elapsed, tervane::testing::scaled(3s, 4s));
    EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_INFORMATION,
                                     "executing cmd: echo early; echo early-error >&2; sleep 5, timed out after "));
    for (const auto& message : log->messages()) {
        if (message.getText().find(", timed out after ") != std::string::npos) {
            EXPECT_THAT(message.getText(), testing::EndsWith(" 383"));
        }
    }
    EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_ERROR, "stderr: early-error"));

    try {
        CommandLineHelper::simpleExec("sleep 5", 200ms, false);
        ADD_FAILURE() << "no time-out";
    } catch (const CommandLineTimeoutException& timeout) {
        EXPECT_STREQ(timeout.what(), "TIMEOUT");
    }
    // A caller that catches the failures of a command also catches its time-out.
    try {
        CommandLineHelper::simpleExec("sleep 5", 200ms, false);
        ADD_FAILURE() << "no time-out";
    } catch (const tervane::measurement_library::CommandLineException& failure) {
        EXPECT_STREQ(failure.what(), "TIMEOUT");
        EXPECT_NE(dynamic_cast<const CommandLineTimeoutException*>(&failure), nullptr);
    } catch (...) {
        ADD_FAILURE() << "the time-out is no CommandLineException";
    }
    EXPECT_EQ(CommandLineHelper::simpleExecOptional("sleep 5", 200ms, false), std::nullopt);
}

TEST(CommandLineHelper, TimedOutIsDecidedByElapsedTimeAlone) {
    // The leader exits at once with 3, but the background sleep keeps standard
    // output open, so the wait lasts until the deadline.
    TemporaryDirectory temporary;
    const std::string pidFile = temporary / "pid";
    const auto result =
        run("sleep 30 & echo \\$! > " + CommandLineHelper::quoteArgument(pidFile) + "; exit 3", 400ms);
    EXPECT_TRUE(result->timedOut);
    EXPECT_EQ(result->exitCode, 3);
    EXPECT_EQ(result->output, "") << "the pid file took the only line";

    const pid_t background = std::stoi(readFile(pidFile));
    EXPECT_TRUE(processEndsWithin(background, tervane::testing::scaled(2000ms, 20000ms)))
        << "background sleep " << background << " survived";
}

TEST(CommandLineHelper, BackgroundProcessIsKilledWhenTheCallReturns) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = run("sleep 30 >/dev/null 2>&1 & echo \\$!", 5s);
    // Waiting for the background process would hold the call to its 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(3s, 4s));
    ASSERT_FALSE(result->output.empty());
    const pid_t background = std::stoi(result->output);
    EXPECT_TRUE(processEndsWithin(background, tervane::testing::scaled(2000ms, 20000ms)))
        << "background sleep " << background << " survived";
    for (const auto& group : CommandLineHelper::runningProcessGroups()) {
        EXPECT_NE(group.command, "sleep 30 >/dev/null 2>&1 & echo \\$!");
    }
}

TEST(CommandLineHelper, InputReachesStandardInput) {
    EXPECT_EQ(run("cat", 5s, "line one\nline two\n", "", "", true)->output, "line one\nline two\n");

    // More than a pipe holds, so writing and reading must interleave.
    const std::string large(1 << 20, 'x');
    EXPECT_EQ(run("wc -c", 5s, large)->output, std::to_string(large.size()));
    EXPECT_EQ(run("cat", 5s, large)->output, large);
}

TEST(CommandLineHelper, InputTheCommandNeverReadsIsNoFailure) {
    const std::string large(4 << 20, 'y');
    const auto result = run("exit 0", 5s, large);
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_FALSE(result->timedOut);

    // The broken pipe leaves no SIGPIPE behind for the caller.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(CommandLineHelper, TraceLineDescribesTheCall) {
    LogCapture log("CommandLineHelper", Poco::Message::PRIO_TRACE);
    run("cat", 5s, "in", "S", "E");
    run("true");
    EXPECT_TRUE(log->has(Poco::Message::PRIO_TRACE, "executing cmd: cat, has input: 1, resStart: S, resEnd: E"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_TRACE, "executing cmd: true, has input: 0, resStart: , resEnd: "));
}

TEST(CommandLineHelper, ChildRunsWithToolsFirstInItsOwnGroupWithDefaultSignals) {
    const std::string tools = tervane::platform::toolDirectory();
    const auto path = run("printf '%s' \"\\$PATH\"")->output;
    EXPECT_EQ(path.rfind(tools + ":", 0), 0U) << path;
    EXPECT_EQ(run("command -v sw_vers")->output, tools + "/sw_vers");

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    const auto status = run("grep -E '^(SigIgn|SigBlk):' /proc/self/status", 5s, "", "", "", true)->output;
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGUSR2, &previous, nullptr);
    // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored;
    // no program can use them, so only the others count.
    std::istringstream lines(status);
    std::string blockedLine;
    std::string ignoredLine;
    std::getline(lines, blockedLine);
    std::getline(lines, ignoredLine);
    ASSERT_EQ(blockedLine.rfind("SigBlk:\t", 0), 0U) << status;
    ASSERT_EQ(ignoredLine.rfind("SigIgn:\t", 0), 0U) << status;
    constexpr unsigned long long glibcInternal = (1ULL << 31) | (1ULL << 32);
    EXPECT_EQ(std::stoull(blockedLine.substr(8), nullptr, 16) & ~glibcInternal, 0ULL) << status;
    EXPECT_EQ(std::stoull(ignoredLine.substr(8), nullptr, 16) & ~glibcInternal, 0ULL) << status;

    const auto group = run("cut -d ' ' -f 5 /proc/self/stat")->output;
    EXPECT_NE(group, std::to_string(::getpgrp()));
}

TEST(CommandLineHelper, CommandsOnManyThreadsAtOnceKeepTheirOwnOutput) {
    constexpr int threads = 8;
    constexpr int rounds = 5;
    std::atomic<int> wrong{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong] {
            for (int r = 0; r < rounds; ++r) {
                const std::string expected = std::to_string(t) + "-" + std::to_string(r);
                try {
                    const auto result = run("echo " + expected + "; echo e" + expected + " >&2", 5s);
                    if (result->output != expected || result->errorOutput != "e" + expected + "\n" ||
                        result->timedOut) {
                        ++wrong;
                    }
                } catch (const std::exception&) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // A pipe end leaked into a sibling's child would hold every call until its deadline (5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(4s, 4500ms));
}

TEST(CommandLineHelper, CommandWithTabsButNoSpacesStillReachesTheInnerShellWhole) {
    // Unenclosed, the first shell would split at the tabs and hand the inner one only "printf".
    EXPECT_EQ(run("printf\t'%s'\tx")->output, "x");
}

TEST(CommandLineHelper, LongestTimeoutMeansNoDeadline) {
    const auto result = run("echo hi", std::chrono::nanoseconds::max());
    EXPECT_EQ(result->output, "hi");
    EXPECT_FALSE(result->timedOut);
}

TEST(CommandLineHelper, ChildReapedElsewhereFailsAndNothingIsKilled) {
    // With SIGCHLD ignored the kernel reaps every child at once: its ids are
    // free for others, so the call must neither wait on nor signal them.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    const std::string failure = failureOf([] { run("true"); });
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_THAT(failure, HasSubstr("running error"));
    for (const auto& group : CommandLineHelper::runningProcessGroups()) {
        EXPECT_NE(group.command, "true");
    }
}

TEST(CommandLineHelper, FailureToRunIsACommandLineException) {
    LogCapture log("CommandLineHelper");
    testing::internal::CaptureStdout();
    const std::string failure = failureOf([] { run(std::string("echo a\0b", 8)); });
    const std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(failure, HasSubstr("NUL"));
    EXPECT_THAT(echoed, HasSubstr("exception on child process execution: " + failure));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR, "exception on child process execution\n" + failure));

    // The same failure for a caller that shows the outcome itself: logged, not echoed.
    LogCapture forResult("CommandLineHelper");
    testing::internal::CaptureStdout();
    EXPECT_EQ(failureOf([] { CommandLineHelper::executeForResult(std::string("echo a\0b", 8), 5s); }), failure);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(forResult->has(Poco::Message::PRIO_ERROR, "exception on child process execution\n" + failure));
}

// ---------------------------------------------------------------------------
// Quoting of outside values

TEST(CommandLineHelper, QuotedArgumentArrivesAsOneLiteralWord) {
    TemporaryDirectory temporary;
    const std::string dir = temporary.path().string();
    const std::vector<std::string> values = {
        "$(touch " + dir + "/dollar)",
        "`touch " + dir + "/backtick`",
        "'; touch " + dir + "/single #",
        "\"; touch " + dir + "/double; \"",
        "\\\"; touch " + dir + "/escaped-double; \\\"",
        "\\$(touch " + dir + "/escaped-dollar)",
        "'\\''; touch " + dir + "/requote; '",
        "a b  c\t\"d\" 'e' \\f \\\\g \\",
        "-n",
        "--help",
        "",
        "line1\nline2",
        "$HOME ${PATH} $0 $$ $1",
        "it's",
        "''",
        "\\",
        "*",
        "; | & > " + dir + "/redirect",
        R"({"host": "ex'am\"ple", "list": [1, 2], "esc": "\\n"})",
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        const auto quoted = CommandLineHelper::quoteArgument(value);
        const auto result = run("printf '%s\\n' " + quoted, 5s, "", "", "", true);
        EXPECT_EQ(result->output, value + "\n");
        // As the one argument of a program, too: exactly one word arrives.
        EXPECT_EQ(run("set -- " + quoted + "; echo \\$#")->output, "1");
    }
    EXPECT_TRUE(fs::is_empty(temporary.path())) << "a quoted value ran as a command";
}

// A command line a user or a document gave is read by exactly one shell,
// as it stands: its quotes, `$` and backslashes mean what they mean to sh.
TEST(CommandLineHelper, CommandGivenAsItStandsReachesExactlyOneShell) {
    TemporaryDirectory temporary;
    const std::string marker = (temporary.path() / "ran").string();
    struct Case {
        std::string command;
        std::string output;
    };
    const Case cases[] = {
        {"echo '$(id -un)'", "$(id -un)\n"},
        {"echo '$(touch " + marker + ")'", "$(touch " + marker + ")\n"},
        {R"(echo "q\"t")", "q\"t\n"},
        {R"(echo \$HOME)", "$HOME\n"},
        {"printf '%s|' \"a b\" c; echo", "a b|c|\n"},
        {"x=1; echo \"$x\" `echo two` $(echo three)", "1 two three\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto result = CommandLineHelper::executeOnCommandLine(c.command, 5s, "", "", "", true,
                                                                    tervane::measurement_library::CommandText::AsGiven);
        EXPECT_EQ(result->output, c.output);
        EXPECT_EQ(result->exitCode, 0);
    }
    EXPECT_FALSE(fs::exists(marker));
}

// A command that prints without end fills no memory: its output is kept up
// to the cap, marked where it was cut, and the rest is read and dropped.
TEST(CommandLineHelper, OutputBeyondTheCapIsDroppedAndMarked) {
    using tervane::measurement_library::maxCommandOutputBytes;
    using tervane::measurement_library::outputCutMarker;
    // Standard error is echoed line by line: kept out of the test's output.
    ::testing::internal::CaptureStdout();
    const auto result = run("head -c 20000000 /dev/zero | tr '\\\\0' x; head -c 9000000 /dev/zero | tr '\\\\0' y >&2",
                            20s, "", "", "", true);
    const std::string echoed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(echoed.find("stderr: [output cut: more than 8 MiB]"), std::string::npos);
    ASSERT_FALSE(result->timedOut);
    const std::string marker = outputCutMarker;
    for (const std::string* text : {&result->output, &result->errorOutput}) {
        ASSERT_EQ(text->size(), maxCommandOutputBytes + marker.size());
        EXPECT_EQ(text->substr(text->size() - marker.size()), marker);
    }
    EXPECT_EQ(result->output.find_first_not_of('x'), maxCommandOutputBytes);
    // Below the cap nothing changes.
    EXPECT_EQ(run("head -c 1000 /dev/zero | tr '\\\\0' x")->output, std::string(1000, 'x'));
}

TEST(CommandLineHelper, QuotingRefusesWhatNoCommandLineCanCarry) {
    EXPECT_THROW(CommandLineHelper::quoteArgument(std::string("a\0b", 3)), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Process groups of running calls

TEST(CommandLineHelper, RunningGroupsCanBeKilledAndTheirCallsReturn) {
    std::string failure;
    std::chrono::steady_clock::duration took{};
    std::thread caller([&] {
        const auto start = std::chrono::steady_clock::now();
        failure = failureOf([] { run("sleep 30", 10s); });
        took = std::chrono::steady_clock::now() - start;
    });
    const auto isOurs = [](const RunningProcessGroup& group) { return group.command == "sleep 30"; };
    ASSERT_TRUE(eventually([&] {
        const auto groups = CommandLineHelper::runningProcessGroups();
        return std::any_of(groups.begin(), groups.end(), isOurs);
    })) << "the call never registered its group";

    const auto killed = CommandLineHelper::killRunningProcessGroups(isOurs);
    caller.join();
    ASSERT_EQ(killed.size(), 1U);
    EXPECT_EQ(killed[0].command, "sleep 30");
    EXPECT_EQ(failure, "cmd failed with exit code 9");
    // Not killed, the call would wait for its 10 s limit.
    EXPECT_LT(took, tervane::testing::scaled(5s, 8s));
    const auto groups = CommandLineHelper::runningProcessGroups();
    EXPECT_FALSE(std::any_of(groups.begin(), groups.end(), isOurs));
}

// ---------------------------------------------------------------------------
// Executors and packaged programs

TEST(CommandLineHelper, ExecutorNamesFallBackToTheirDefaults) {
    std::map<std::string, std::string> names = {{"MEASUREMENT_KIT", "/opt/ooni/miniooni"}};
    CommandLineHelper::initializeExecutorNames(names);
    names["MEASUREMENT_KIT"] = "/changed/after/the/call";
    EXPECT_EQ(CommandLineHelper::getExecutorForName("MEASUREMENT_KIT", "/usr/bin/miniooni"), "/opt/ooni/miniooni");
    EXPECT_EQ(CommandLineHelper::getExecutorForName("MULTI_JAVA", "/usr/bin/KWIVClient.jar"),
              "/usr/bin/KWIVClient.jar");
    EXPECT_EQ(CommandLineHelper::getExecutorForName("unknown", "fallback"), "fallback");

    std::map<std::string, std::string> none;
    CommandLineHelper::initializeExecutorNames(none);
    EXPECT_EQ(CommandLineHelper::getExecutorForName("MEASUREMENT_KIT", "/usr/bin/miniooni"), "/usr/bin/miniooni");
    EXPECT_EQ(CommandLineHelper::getExecutorForName("OOKLA_SPEEDTEST_CLI", "/usr/bin/speedtest"),
              "/usr/bin/speedtest");
}

TEST(CommandLineHelper, ProgramLocationIsThisExecutable) {
    const fs::path location = CommandLineHelper::getProgramLocation();
    EXPECT_TRUE(location.is_absolute());
    EXPECT_EQ(location.filename(), "CommandLineHelperTest");
    EXPECT_EQ(location, fs::canonical("/proc/self/exe"));
}

struct PackagedCase {
    const char* name;
    std::string relativePlace;  // below Contents/
    std::string placeWord;
};

TEST(CommandLineHelper, PackagedExecutableIsFoundInEachOfThreePlaces) {
    const PackagedCase cases[] = {
        {"near self", "MacOS", "near self"},
        {"resources", "Resources", "in macOS Resources folder"},
        {"flutter assets", "Frameworks/App.framework/Resources/flutter_assets/assets/bin",
         "in macOS Flutter assets folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory bundle;
        const fs::path macos = bundle.path() / "Contents" / "MacOS";
        fs::create_directories(macos);
        const fs::path place = bundle.path() / "Contents" / c.relativePlace;
        fs::create_directories(place);
        std::ofstream(place / "speedtest") << "#!/bin/sh\n";

        LogCapture log("CommandLineHelper");
        testing::internal::CaptureStdout();
        const auto found = CommandLineHelper::findPackagedExecutable("speedtest", macos);
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string expected = (macos / c.relativePlace).string();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(fs::canonical(*found), fs::canonical(place / "speedtest"));
        EXPECT_THAT(printed, HasSubstr("Found speedtest " + c.placeWord + " at: \"" + *found + "\"\n"));
        EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION, "Found speedtest " + c.placeWord + " at: " + *found));
        EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION, "Trying " + (macos / "speedtest").string()));
        EXPECT_THAT(printed, testing::Not(HasSubstr("Did not find")));
    }
}

TEST(CommandLineHelper, PackagedExecutableFallsBackToTheAmd64Copy) {
    // The quote and the ampersand show the quoting of paths in the messages.
    TemporaryDirectory bundle("clh-\"bundle&-");
    const fs::path macos = bundle.path() / "Contents" / "MacOS";
    const fs::path resources = bundle.path() / "Contents" / "Resources";
    fs::create_directories(macos);
    fs::create_directories(resources);
    std::ofstream(resources / "speedtest-amd64") << "#!/bin/sh\n";

    LogCapture log("CommandLineHelper");
    testing::internal::CaptureStdout();
    const auto plain = CommandLineHelper::findPackagedExecutable("speedtest", macos);
    const auto amd64 = CommandLineHelper::findPackagedExecutable("speedtest-amd64", macos);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(plain, std::nullopt);
    ASSERT_TRUE(amd64.has_value());
    EXPECT_EQ(fs::path(*amd64).filename(), "speedtest-amd64");
    EXPECT_EQ(fs::path(*amd64).parent_path().filename(), "Resources");

    std::ostringstream quotedMacos;
    quotedMacos << std::quoted(macos.string(), '"', '&');
    EXPECT_THAT(quotedMacos.str(), HasSubstr("&\"bundle&&-"));
    EXPECT_THAT(printed, HasSubstr("Did not find speedtest anywhere near " + quotedMacos.str() + "\n"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION,
                         "Did not find speedtest anywhere near " + macos.string()));
    // Three places were tried for the plain name before the fallback.
    std::size_t tries = 0;
    for (const auto& text : log->texts()) {
        if (text.rfind("Trying ", 0) == 0 && text.ends_with("/speedtest")) {
            ++tries;
        }
    }
    EXPECT_EQ(tries, 3U);
    EXPECT_THAT(printed, HasSubstr("Found speedtest-amd64 in macOS Resources folder at: "));
}

TEST(CommandLineHelper, PackagedExecutableNearThisProgramIsLookedForByBothNames) {
    LogCapture log("CommandLineHelper");
    testing::internal::CaptureStdout();
    const auto found = CommandLineHelper::findPackagedExecutable("no-such-program-packaged-here");
    const std::string printed = testing::internal::GetCapturedStdout();
    const fs::path directory = CommandLineHelper::getProgramLocation().parent_path();
    EXPECT_EQ(found, std::nullopt);
    EXPECT_THAT(printed, HasSubstr("Using parent path: \"" + directory.string() + "\"\n"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION, "Using parent path " + directory.string()));
    EXPECT_THAT(printed, HasSubstr("Did not find no-such-program-packaged-here anywhere near"));
    EXPECT_THAT(printed, HasSubstr("Did not find no-such-program-packaged-here-amd64 anywhere near"));
}

}  // namespace
