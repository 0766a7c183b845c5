// The rules of the command-line reader, in the program's own process: what a
// command line gives the handlers, and what it is refused with; and the check of
// the files a command line names.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform_command_line/CommandLine.h"
#include "platform_command_line/InputFile.h"
#include "platform_command_line/StopSignal.h"
#include "support/TempDir.h"
#include "vyl/Version.h"

namespace {

using tervane::command_line::Options;
using tervane::command_line::UsageError;

// The reader's settings of a case.
enum class Reading { Default, EachOnce };

// A program with a value option, a repeatable one, a flag and an option whose
// handler refuses "bad"; `calls` gets "name=value" per handler call, in order.
struct Program {
    explicit Program(Reading reading) : options("prog", "usage: prog [options]\n") {
        options.value("name,n", [this](const std::string& v) { calls.push_back("name=" + v); })
            .repeatable("step", [this](const std::string& v) { calls.push_back("step=" + v); })
            .flag("quiet", [this] { calls.push_back("quiet"); })
            .value("checked", [this](const std::string& v) {
                if (v == "bad") throw UsageError("--checked takes no bad");
                calls.push_back("checked=" + v);
            });
        if (reading == Reading::EachOnce) options.eachOnce();
    }

    // The refusal's reason, or "" when the command line was taken.
    std::string read(std::vector<std::string> args) {
        args.insert(args.begin(), "prog");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        try {
            went_on = options.parseOrThrow(static_cast<int>(argv.size()), argv.data(), out);
        } catch (const UsageError& error) {
            return error.what();
        }
        return "";
    }

    Options options;
    std::vector<std::string> calls;
    std::ostringstream out;
    bool went_on = false;
};

TEST(CommandLineTest, TakenCommandLinesCallTheHandlersInTheirOrder) {
    struct Case {
        const char* name;
        Reading reading;
        std::vector<std::string> args;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"both forms of a value", Reading::Default, {"--name=a", "--checked", "b"}, {"name=a", "checked=b"}},
        {"a value that starts with a dash", Reading::Default, {"--name=-1"}, {"name=-1"}},
        {"a short name", Reading::Default, {"-n", "a"}, {"name=a"}},
        {"a later value after an earlier one", Reading::Default, {"--name", "a", "--quiet", "--name=b"},
         {"name=a", "quiet", "name=b"}},
        {"a flag twice", Reading::Default, {"--quiet", "--quiet"}, {"quiet", "quiet"}},
        {"repeated steps keep their order under eachOnce", Reading::EachOnce,
         {"--step", "1", "--name", "a", "--step=2"}, {"step=1", "name=a", "step=2"}},
        {"each once, each given once", Reading::EachOnce, {"--quiet", "--name", "a", "--checked=c"},
         {"quiet", "name=a", "checked=c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(c.reading);
        EXPECT_EQ(program.read(c.args), "");
        EXPECT_TRUE(program.went_on);
        EXPECT_EQ(program.calls, c.calls);
        EXPECT_EQ(program.out.str(), "");
    }
}

// Refused in the option library's words, the same under eachOnce: no handler has been called,
// whatever came before the fault.
TEST(CommandLineTest, RefusalsInTheOptionLibrarysWords) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {"unknown option", {"--name", "a", "--frobnicate"}, "unrecognised option '--frobnicate'"},
        {"unknown option with a value", {"--frobnicate=1"}, "unrecognised option '--frobnicate=1'"},
        {"abbreviation", {"--na", "a"}, "unrecognised option '--na'"},
        {"value missing", {"--quiet", "--name"}, "the required argument for option '--name' is missing"},
        {"flag with a value", {"--quiet=yes"}, "option '--quiet' does not take any arguments"},
        {"stray argument", {"--quiet", "stray", "other"}, "stray argument 'stray': every argument is an option"},
        {"a word after --", {"--quiet", "--", "--name"}, "stray argument '--name': every argument is an option"},
        {"a handler's refusal", {"--name", "a", "--checked", "bad"}, "--checked takes no bad"},
    };
    for (const Case& c : cases) {
        for (const Reading reading : {Reading::Default, Reading::EachOnce}) {
            const bool eachOnce = reading == Reading::EachOnce;
            SCOPED_TRACE(std::string(c.name) + (eachOnce ? " (each once)" : ""));
            Program program(reading);
            EXPECT_EQ(program.read(c.args), c.reason);
            if (c.name != std::string("a handler's refusal")) {
                EXPECT_TRUE(program.calls.empty()) << program.calls.front();
            }
            EXPECT_EQ(program.out.str(), "");
        }
    }
}

TEST(CommandLineTest, EachOnceRefusesASecondOccurrenceButOfTheRepeatable) {
    struct Case {
        const char* name;
        Reading reading;
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {"a value twice", Reading::EachOnce, {"--name=a", "--name", "b"},
         "option '--name' cannot be specified more than once"},
        {"a value twice by its short name", Reading::EachOnce, {"--name=a", "-n", "b"},
         "option '--name' cannot be specified more than once"},
        {"a flag twice", Reading::EachOnce, {"--quiet", "--quiet"}, "option '--quiet' cannot be specified more than once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(c.reading);
        EXPECT_EQ(program.read(c.args), c.reason);
        EXPECT_TRUE(program.calls.empty());
    }
}

TEST(CommandLineTest, HelpAndVersionAnswerAndStopTheReading) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--help"}, "usage: prog [options]\n"},
        {{"-h", "--name", "a"}, "usage: prog [options]\n"},
        {{"--name", "a", "--version"}, std::string("prog ") + vyl::kProjectVersion + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        for (const Reading reading : {Reading::Default, Reading::EachOnce}) {
            Program program(reading);
            EXPECT_EQ(program.read(c.args), "");
            EXPECT_FALSE(program.went_on);
            EXPECT_EQ(program.out.str(), c.out);
            EXPECT_TRUE(program.calls.empty()) << "no handler runs after --help or --version";
        }
    }
    Program program(Reading::Default);
    EXPECT_EQ(program.read({"--help", "--frobnicate"}), "unrecognised option '--frobnicate'")
        << "the whole command line is read before --help is answered";
}

// The reason and one line pointing to --help, the usage left to --help itself.
TEST(CommandLineTest, AUsageErrorIsTheReasonAndAPointerToHelp) {
    std::ostringstream err;
    std::streambuf* const before = std::cerr.rdbuf(err.rdbuf());
    const int status = tervane::command_line::usageError("prog", "--name needs a value");
    std::cerr.rdbuf(before);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err.str(), "prog: --name needs a value\nTry 'prog --help' for more information.\n");
}

}  // namespace

namespace {

using tervane::command_line::unusableInputFile;

// A file a program is to read: what keeps it from serving, named as the caller shows it; a
// FIFO is not opened, so that what it holds stays for the program's own read.
TEST(InputFileTest, AFileThatCannotServeIsNamedWithTheReason) {
    tervane::testing::TempDir dir{"vyl-input-file-"};
    const std::string good = (dir / "key").string();
    std::ofstream(good) << "key\n";
    const std::string empty = (dir / "empty").string();
    std::ofstream{empty};
    const std::string missing = (dir / "missing").string();
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {good, std::nullopt},
        {empty, "SHOWN is empty"},
        {dir.str(), "SHOWN is a folder"},
        {missing, "cannot read SHOWN: No such file or directory"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(unusableInputFile(path, "SHOWN"), reason);
    }
    EXPECT_EQ(unusableInputFile(empty), empty + " is empty");

    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Held open both ways, so that an open of the check's own would not block the test.
    const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0) << std::strerror(errno);
    ASSERT_EQ(::write(held, "key\n", 4), 4);
    EXPECT_EQ(unusableInputFile(fifo), std::nullopt);
    char kept[8] = {};
    EXPECT_EQ(::read(held, kept, sizeof kept), 4) << "the FIFO's bytes are left to the program";
    ::close(held);
}

}  // namespace

namespace {

using tervane::command_line::repeatsStop;
using tervane::command_line::StopSignal;

// One stop that arrives twice is one stop; two stops are two, whoever sent them.
TEST(StopSignalTest, TheSameSignalFromTheSameSenderOrPassedOnByTheParentIsTheSameStop) {
    constexpr pid_t parent = 100, timeout = 200, other = 300;
    const StopSignal ctrlC{SIGINT, SI_KERNEL, 0};
    struct Case {
        const char* name;
        StopSignal first, next;
        bool same;
    };
    const Case cases[] = {
        {"timeout(1): the program, then its group", {SIGTERM, SI_USER, timeout}, {SIGTERM, SI_USER, timeout}, true},
        {"timeout -s INT", {SIGINT, SI_USER, timeout}, {SIGINT, SI_USER, timeout}, true},
        {"Ctrl-C, passed on by the script that started the program", ctrlC, {SIGINT, SI_USER, parent}, true},
        {"a group's SIGTERM, passed on by the parent", {SIGTERM, SI_USER, other}, {SIGTERM, SI_USER, parent}, true},
        {"Ctrl-C twice", ctrlC, ctrlC, false},
        {"Ctrl-C, then kill -INT from another process", ctrlC, {SIGINT, SI_USER, other}, false},
        {"the parent's stop, then another process's", {SIGINT, SI_USER, parent}, {SIGINT, SI_USER, other}, false},
        {"the parent's stop, then Ctrl-C", {SIGINT, SI_USER, parent}, ctrlC, false},
        {"two processes", {SIGTERM, SI_USER, timeout}, {SIGTERM, SI_USER, other}, false},
        {"another signal from the same process", {SIGINT, SI_USER, timeout}, {SIGTERM, SI_USER, timeout}, false},
        {"another signal from the parent", ctrlC, {SIGTERM, SI_USER, parent}, false},
        {"sigqueue(3) is no kill(2)", {SIGTERM, SI_USER, timeout}, {SIGTERM, SI_QUEUE, timeout}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repeatsStop(c.first, c.next, parent), c.same);
    }
}

}  // namespace
