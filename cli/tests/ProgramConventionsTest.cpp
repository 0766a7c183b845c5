// The conventions every program of the project keeps on its command line,
// tried on the programs themselves: --option=value reads as --option value,
// --version prints "NAME VERSION", --help the usage, and a command line the
// program cannot take ends it with its reason, one line pointing to --help and
// exit status 2. The peers also refuse a port that another server holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/Ipv6Loopback.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"
#include "vyl/Version.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tervane::testing::TempDir;

struct Program {
    const char* name;
    const char* path;
};

const Program kPrograms[] = {
    {"vyl-host", VYL_HOST},
    {"channel-driver", CHANNEL_DRIVER},
    {"controller-peer", CONTROLLER_PEER},
    {"qos-peer", QOS_PEER},
    {"measurement-peer", MEASUREMENT_PEER},
    {"port-claim", PORT_CLAIM},
};

// The two user programs, whose own tests hold their further rules.
const Program kUserPrograms[] = {
    {"vyl-measure", VYL_MEASURE},
    {"zept-speedtest", ZEPT_SPEEDTEST},
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of a program: its standard output and error in files of the
// test's directory, stopped (only this process) once `bound` has passed.
class ProgramRun {
public:
    ProgramRun(const std::string& path, const std::vector<std::string>& args, const TempDir& dir)
        : out_(dir / ("out-" + std::to_string(++count_))), err_(dir / ("err-" + std::to_string(count_))) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start " + path);
    }
    ~ProgramRun() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int raw = 0;
            ::waitpid(pid_, &raw, 0);
        }
    }

    // The exit status once it ended by itself; nothing when it ran past `bound` (room, so scaled).
    std::optional<int> wait(std::chrono::milliseconds bound = 10s) {
        const auto until = std::chrono::steady_clock::now() + tervane::testing::scaled(bound);
        while (!status_) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    // SIGTERM to this process, then its exit status.
    std::optional<int> stop() {
        if (!status_) ::kill(pid_, SIGTERM);
        return wait();
    }

    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    static inline int count_ = 0;
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// All a usage error writes, on standard error.
std::string usageError(const std::string& program, const std::string& reason) {
    return program + ": " + reason + "\nTry '" + program + " --help' for more information.\n";
}

// Up to `bound` (room, so scaled) for a file with content.
std::string awaitFile(const std::filesystem::path& path, std::chrono::milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + tervane::testing::scaled(bound);
    while (std::chrono::steady_clock::now() < until) {
        const std::string text = readFile(path);
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(20ms);
    }
    return "";
}

TEST(ProgramConventionsTest, VersionAndHelpOnStandardOutput) {
    TempDir dir{"vyl-conventions-"};
    std::vector<Program> programs(std::begin(kPrograms), std::end(kPrograms));
    programs.insert(programs.end(), std::begin(kUserPrograms), std::end(kUserPrograms));
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        ProgramRun version(program.path, {"--version"}, dir);
        EXPECT_EQ(version.wait(), 0);
        EXPECT_EQ(version.out(), std::string(program.name) + " " + vyl::kProjectVersion + "\n");
        EXPECT_EQ(version.err(), "");

        for (const char* help : {"--help", "-h"}) {
            SCOPED_TRACE(help);
            ProgramRun run(program.path, {help}, dir);
            EXPECT_EQ(run.wait(), 0);
            EXPECT_TRUE(startsWith(run.out(), std::string("usage: ") + program.name)) << run.out();
            EXPECT_NE(run.out().find("--version"), std::string::npos);
            EXPECT_EQ(run.err(), "");
        }
    }
}

// One wording for every program: the option library's, which the user programs have printed
// since their first release; the usage itself is --help's, not the error's.
TEST(ProgramConventionsTest, ACommandLineTheProgramCannotTakeGivesTheReasonAPointerToHelpAndExitTwo) {
    TempDir dir{"vyl-conventions-"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reason;  // after "NAME: "
    };
    // Options every program has: a value option and a flag (port-claim has none).
    struct Options {
        const char* value;
        const char* flag;
    };
    const std::map<std::string, Options> options = {
        {"vyl-host", {"--socket", "--quit-when-detached"}},
        {"channel-driver", {"--socket", "--close"}},
        {"controller-peer", {"--port-file", "--print"}},
        {"qos-peer", {"--port-file", "--print"}},
        {"measurement-peer", {"--port-file", "--ws"}},
        {"port-claim", {"--tcp-ports", nullptr}},
        {"vyl-measure", {"--controller", "--no-controller"}},
        {"zept-speedtest", {"--host", "--tls"}},
    };
    std::vector<Program> programs(std::begin(kPrograms), std::end(kPrograms));
    programs.insert(programs.end(), std::begin(kUserPrograms), std::end(kUserPrograms));
    for (const Program& program : programs) {
        const Options& own = options.at(program.name);
        const std::string abbreviated = std::string(own.value).substr(0, 5);
        std::vector<Case> cases = {
            {"unknown option", {"--no-such-option"}, "unrecognised option '--no-such-option'"},
            {"unknown option with a value", {"--no-such-option=1"}, "unrecognised option '--no-such-option=1'"},
            {"abbreviated name", {abbreviated}, "unrecognised option '" + abbreviated + "'"},
            {"value missing", {own.value}, "the required argument for option '" + std::string(own.value) + "' is missing"},
            {"stray argument", {"stray"}, "stray argument 'stray': every argument is an option"},
        };
        if (own.flag != nullptr) {
            cases.push_back({"flag with a value", {std::string(own.flag) + "=yes"},
                             "option '" + std::string(own.flag) + "' does not take any arguments"});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program.name) + ": " + c.name);
            ProgramRun run(program.path, c.args, dir);
            EXPECT_EQ(run.wait(), 2);
            EXPECT_EQ(run.err(), usageError(program.name, c.reason));
            EXPECT_EQ(run.out(), "");
        }
    }
}

// A bad value reads the same in both forms: the same reason, exit 2.
TEST(ProgramConventionsTest, AValueAfterAnEqualsSignIsReadLikeTheNextArgument) {
    TempDir dir{"vyl-conventions-"};
    struct Case {
        const Program& program;
        std::string option;
        std::string value;
        std::string reason;
    };
    const std::string noSocket = (dir / "none.sock").string();
    const std::vector<Case> cases = {
        {kPrograms[0], "--main-interface", "window", "--main-interface takes flutter, none or plain, not window"},
        {kPrograms[0], "--qos-token-suffix-file", noSocket,
         "--qos-token-suffix-file: cannot read " + noSocket + ": No such file or directory"},
        {kPrograms[1], "--timeout", "soon", "--timeout needs seconds (0: none)"},
        {kPrograms[2], "--port", "65536", "--port: not a number up to 65535: 65536"},
        {kPrograms[2], "--slow-delay", "-5", "--slow-delay: not a number up to 1099511627776: -5"},
        {kPrograms[3], "--port", "x", "--port: not a number up to 65535: x"},
        {kPrograms[3], "--sip-ringing", "late=soon", "--sip-ringing: not a number up to 1099511627776: soon"},
        {kPrograms[4], "--udp-port", "99999", "--udp-port: not a number up to 65535: 99999"},
        {kPrograms[4], "--fault", "init=no-such-fault", "unknown fault 'no-such-fault'"},
    };
    for (const Case& c : cases) {
        for (const bool joined : {false, true}) {
            SCOPED_TRACE(std::string(c.program.name) + " " + c.option + (joined ? "=" : " ") + c.value);
            std::vector<std::string> args = {"--socket", noSocket};
            if (c.program.name != std::string("channel-driver")) args.clear();
            if (joined) {
                args.push_back(c.option + "=" + c.value);
            } else {
                args.insert(args.end(), {c.option, c.value});
            }
            ProgramRun run(c.program.path, args, dir);
            EXPECT_EQ(run.wait(), 2);
            EXPECT_EQ(run.err(), usageError(c.program.name, c.reason));
        }
    }
}

// A program's command line and the usage error it is refused with (after "NAME: ").
struct Refusal {
    const char* program;
    const char* path;
    std::vector<std::string> args;
    std::string reason;
};

// What a program refuses once the options are read (a value, or options that do not go
// together) is told as the option library's refusals are. A peer started with --background
// refuses from its server's process, which the started one answers for.
TEST(ProgramConventionsTest, ARefusalAfterTheReadingIsToldTheSameWay) {
    TempDir dir{"vyl-conventions-"};
    const std::vector<Refusal> cases = {
        {"vyl-measure", VYL_MEASURE, {"--log-level", "9"}, "--log-level wants a number from 1 to 8, not \"9\""},
        {"zept-speedtest", ZEPT_SPEEDTEST, {"--port", "6142"}, "--host is required"},
        {"vyl-host", VYL_HOST, {"--main-interface", "window"}, "--main-interface takes flutter, none or plain, not window"},
        {"channel-driver", CHANNEL_DRIVER, {"--close"}, "--socket is required"},
        {"controller-peer", CONTROLLER_PEER, {"--fault", "no-such-mode"}, "unknown fault mode 'no-such-mode'"},
        {"controller-peer", CONTROLLER_PEER, {"--background", "--fault", "no-such-mode"},
         "unknown fault mode 'no-such-mode'"},
        {"qos-peer", QOS_PEER, {"--tls"}, "--tls needs --cert FILE and --key FILE"},
        {"measurement-peer", MEASUREMENT_PEER, {"--cert", "c.pem"}, "--cert and --key belong to --tls"},
        {"measurement-peer", MEASUREMENT_PEER, {"--background", "--fault", "quit=no-such-fault"},
         "unknown fault 'no-such-fault'"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.front());
        ProgramRun run(c.path, c.args, dir);
        EXPECT_EQ(run.wait(), 2);
        EXPECT_EQ(run.err(), usageError(c.program, c.reason));
        EXPECT_EQ(run.out(), "");
    }
}

// The process a `--background` start left serving, told by its "serving in the background as
// process P" line; stopped here so that a start that should have failed leaves nothing behind.
void stopBackgroundServer(const std::string& out) {
    const std::string marker = "in the background as process ";
    const auto at = out.find(marker);
    if (at == std::string::npos) return;
    const pid_t server = static_cast<pid_t>(std::stol(out.substr(at + marker.size())));
    if (server > 1) ::kill(server, SIGTERM);
}

// A file a peer is to read (the control document it serves, a key) that cannot serve is refused
// before the peer serves, with the reason, as a usage error: with --background too, where the
// start that was made answers for the server's process.
TEST(ProgramConventionsTest, APeerRefusesAFileItCannotReadBeforeItServes) {
    TempDir dir{"vyl-conventions-"};
    const std::string folder = dir.str();
    const std::string missing = (dir / "missing.json").string();
    const std::string empty = (dir / "empty.json").string();
    std::ofstream{empty};
    const std::vector<Refusal> cases = {
        {"controller-peer", CONTROLLER_PEER, {"--control-document", folder}, "--control-document: " + folder + " is a folder"},
        {"controller-peer", CONTROLLER_PEER, {"--control-document", missing},
         "--control-document: cannot read " + missing + ": No such file or directory"},
        {"controller-peer", CONTROLLER_PEER, {"--control-document", empty}, "--control-document: " + empty + " is empty"},
        {"controller-peer", CONTROLLER_PEER, {"--speed-secret-file", folder}, "--speed-secret-file: " + folder + " is a folder"},
        {"measurement-peer", MEASUREMENT_PEER, {"--secret-file", missing},
         "--secret-file: cannot read " + missing + ": No such file or directory"},
        {"measurement-peer", MEASUREMENT_PEER, {"--secret-file", empty}, "--secret-file: " + empty + " is empty"},
    };
    for (const Refusal& c : cases) {
        for (const bool background : {false, true}) {
            SCOPED_TRACE(std::string(c.program) + " " + c.args.front() + " " + c.args.back() +
                         (background ? " --background" : ""));
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--port", "0"});
            if (background) args.push_back("--background");
            ProgramRun run(c.path, args, dir);
            const auto status = run.wait();
            if (!status) run.stop();
            stopBackgroundServer(run.out());
            EXPECT_EQ(status, 2);
            EXPECT_EQ(run.err(), usageError(c.program, c.reason));
            EXPECT_EQ(run.out(), "") << "it did not serve";
        }
    }
}

// A file a program is to read that cannot serve (missing, with the system's reason, a folder,
// empty) is refused before the program acts, as a usage error that names the option: every
// program with the one check, and none of them aborts on a folder.
TEST(ProgramConventionsTest, AProgramRefusesAnInputFileItCannotUseWithTheReason) {
    TempDir dir{"vyl-conventions-"};
    const std::string folder = dir.str();
    const std::string missing = (dir / "nosuch.txt").string();
    const std::string empty = (dir / "empty.txt").string();
    const std::string blankFirstLine = (dir / "blank.txt").string();
    std::ofstream{empty};
    std::ofstream{blankFirstLine} << "\nthe suffix on the second line\n";
    const std::string noSocket = (dir / "none.sock").string();
    const std::vector<Refusal> cases = {
        {"channel-driver", CHANNEL_DRIVER, {"--socket", noSocket, "--script", folder}, "--script: " + folder + " is a folder"},
        {"channel-driver", CHANNEL_DRIVER, {"--socket", noSocket, "-f", folder}, "--script: " + folder + " is a folder"},
        {"channel-driver", CHANNEL_DRIVER, {"--socket", noSocket, "-f", missing},
         "--script: cannot read " + missing + ": No such file or directory"},
        {"channel-driver", CHANNEL_DRIVER, {"--socket", noSocket, "-f", empty}, "--script: " + empty + " is empty"},
        {"vyl-host", VYL_HOST, {"--qos-token-suffix-file", folder}, "--qos-token-suffix-file: " + folder + " is a folder"},
        {"vyl-host", VYL_HOST, {"--qos-token-suffix-file", missing},
         "--qos-token-suffix-file: cannot read " + missing + ": No such file or directory"},
        {"vyl-host", VYL_HOST, {"--qos-token-suffix-file", empty}, "--qos-token-suffix-file: " + empty + " is empty"},
        {"vyl-host", VYL_HOST, {"--qos-token-suffix-file", blankFirstLine},
         "--qos-token-suffix-file: the first line of " + blankFirstLine + " is empty"},
        {"vyl-measure", VYL_MEASURE, {"--controller", "http://127.0.0.1:9", "--java-client-token-file", folder},
         "--java-client-token-file: " + folder + " is a folder"},
        {"vyl-measure", VYL_MEASURE, {"--controller", "http://127.0.0.1:9", "--java-client-token-file", missing},
         "--java-client-token-file: cannot read " + missing + ": No such file or directory"},
        {"vyl-measure", VYL_MEASURE, {"--controller", "http://127.0.0.1:9", "--java-client-token-file", empty},
         "--java-client-token-file: " + empty + " is empty"},
        {"zept-speedtest", ZEPT_SPEEDTEST, {"--host", "127.0.0.1", "--secret-file", folder},
         "--secret-file: " + folder + " is a folder"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args[c.args.size() - 2] + " " + c.args.back());
        ProgramRun run(c.path, c.args, dir);
        const auto status = run.wait();
        if (!status) run.stop();
        EXPECT_EQ(status, 2);
        EXPECT_EQ(run.err(), usageError(c.program, c.reason));
        EXPECT_EQ(run.out(), "");
    }
}

namespace {

struct PortInUseCase {
    const char* program;
    const char* path;
    const char* protocol;  // TCP or UDP
    const char* listen;
};

void expectPortInUseRefused(std::initializer_list<PortInUseCase> cases) {
    TempDir dir{"vyl-conventions-"};
    int n = 0;
    for (const PortInUseCase& c : cases) {
        for (const bool background : {false, true}) {
            SCOPED_TRACE(std::string(c.program) + " " + c.protocol + " " + c.listen + (background ? " --background" : ""));
            const auto portFile = dir / ("held-" + std::to_string(++n));
            ProgramRun first(c.path, {"--listen", c.listen, "--port-file", portFile.string()}, dir);
            const std::string ports = awaitFile(portFile);
            ASSERT_FALSE(ports.empty()) << first.err();
            // "N" or {"tcp": N, "udp": M}.
            unsigned tcp = 0, udp = 0;
            if (std::sscanf(ports.c_str(), "{\"tcp\": %u, \"udp\": %u}", &tcp, &udp) != 2) {
                tcp = static_cast<unsigned>(std::stoul(ports));
            }
            const unsigned held = c.protocol == std::string("UDP") ? udp : tcp;
            std::vector<std::string> args = {"--listen", c.listen,
                                             c.protocol == std::string("UDP") ? "--udp-port" : "--port",
                                             std::to_string(held)};
            if (background) args.push_back("--background");

            ProgramRun second(c.path, args, dir);
            const auto status = second.wait();
            stopBackgroundServer(second.out());
            EXPECT_EQ(status, 1);
            const std::string address = std::string(c.listen) == "::1" ? "[::1]" : c.listen;
            EXPECT_EQ(second.err(), std::string(c.program) + ": cannot listen on " + c.protocol + " " + address + ":" +
                                        std::to_string(held) + ": Address already in use\n");
            EXPECT_EQ(second.out(), "");
            EXPECT_EQ(first.stop(), 0) << first.err();
        }
    }
}

}  // namespace

// A peer does not share a port with a server that listens there already: it ends with status 1
// and names the protocol, the address and the port; with --background the start that was made
// returns that failure. The first peer goes on serving alone.
TEST(ProgramConventionsTest, APeerRefusesAPortInUse) {
    expectPortInUseRefused({
        {"controller-peer", CONTROLLER_PEER, "TCP", "127.0.0.1"},
        {"qos-peer", QOS_PEER, "TCP", "127.0.0.1"},
        {"measurement-peer", MEASUREMENT_PEER, "TCP", "127.0.0.1"},
        {"measurement-peer", MEASUREMENT_PEER, "UDP", "127.0.0.1"},
    });
}

TEST(ProgramConventionsTest, APeerRefusesAPortInUseOnIpv6) {
    if (const auto& reason = tervane::testing::ipv6LoopbackUnavailable()) GTEST_SKIP() << *reason;
    expectPortInUseRefused({
        {"controller-peer", CONTROLLER_PEER, "TCP", "::1"},
        {"measurement-peer", MEASUREMENT_PEER, "UDP", "::1"},
    });
}

// A server that cannot start says why, as the system told it, and ends with status 1.
TEST(ProgramConventionsTest, APeerThatCannotStartSaysWhy) {
    TempDir dir{"vyl-conventions-"};
    const std::string missing = (dir / "missing.pem").string();
    for (const Program& program : {kPrograms[2], kPrograms[3], kPrograms[4]}) {
        SCOPED_TRACE(program.name);
        ProgramRun run(program.path, {"--tls", "--cert", missing, "--key", missing}, dir);
        EXPECT_EQ(run.wait(), 1);
        const std::string err = run.err();
        EXPECT_TRUE(startsWith(err, std::string(program.name) + ": ")) << err;
        EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(run.out(), "");
    }
}

// What the process `pid` holds open, as /proc names each descriptor's target ("pipe:[N]", a path).
std::map<int, std::string> openDescriptors(pid_t pid) {
    std::map<int, std::string> open;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
        if (!unreadable) open[std::stoi(entry.path().filename().string())] = target.string();
    }
    return open;
}

// True once the process `pid` has ended (it is not the test's child: someone else reaps it).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// `pid=$(peer --background)` returns: once the started process has said which process serves,
// that server holds no pipe or terminal of its caller's (standard output and error, or any
// other descriptor the caller handed down), so the caller's read of its output ends. Output
// the caller sent to a file goes on there.
TEST(ProgramConventionsTest, APeerInTheBackgroundLetsGoOfItsCallersPipes) {
    TempDir dir{"vyl-conventions-"};
    int n = 0;
    for (const Program& program : {kPrograms[2], kPrograms[3], kPrograms[4]}) {
        for (const bool outputToFile : {false, true}) {
            SCOPED_TRACE(std::string(program.name) + (outputToFile ? " > FILE" : " | ..."));
            const auto outFile = dir / ("background-out-" + std::to_string(++n));
            int output[2], handedDown[2];
            ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
            ASSERT_EQ(::pipe2(handedDown, O_CLOEXEC), 0);
            constexpr int kHandedDownFd = 7;  // as a harness's pipe, left open across exec
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            if (outputToFile) {
                posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
            } else {
                posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
            }
            posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
            posix_spawn_file_actions_adddup2(&actions, handedDown[1], kHandedDownFd);
            std::vector<std::string> all{program.path, "--listen", "127.0.0.1", "--port", "0", "--background"};
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t starter = -1;
            const int spawned = ::posix_spawn(&starter, program.path, &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            ::close(output[1]);
            ::close(handedDown[1]);
            ASSERT_EQ(spawned, 0);
            const std::string pipeTarget = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(output[0]));
            const std::string handedDownTarget =
                std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(handedDown[0]));

            // The caller's read: all of the output, up to its end, which must come (room, so scaled).
            std::string text;
            bool endOfOutput = false;
            const auto until = std::chrono::steady_clock::now() + tervane::testing::scaled(10s);
            while (!endOfOutput && std::chrono::steady_clock::now() < until) {
                pollfd ready{output[0], POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0) continue;
                char chunk[4096];
                const ssize_t got = ::read(output[0], chunk, sizeof chunk);
                if (got <= 0) {
                    endOfOutput = got == 0;
                    break;
                }
                text.append(chunk, static_cast<std::size_t>(got));
            }
            ::close(output[0]);
            int raw = 0;
            ::waitpid(starter, &raw, 0);
            if (outputToFile) text += readFile(outFile);
            const std::string marker = "in the background as process ";
            const auto at = text.find(marker);
            ASSERT_NE(at, std::string::npos) << text;
            const pid_t server = static_cast<pid_t>(std::stol(text.substr(at + marker.size())));
            ASSERT_GT(server, 1);
            const auto held = openDescriptors(server);
            ::kill(server, SIGTERM);
            ::close(handedDown[0]);

            EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
            EXPECT_TRUE(endOfOutput) << "the caller's read of the output never ended:\n" << text;
            ASSERT_FALSE(held.empty()) << "the server had ended already";
            for (const auto& [fd, target] : held) {
                EXPECT_NE(target, pipeTarget) << "descriptor " << fd << " is the caller's output";
                EXPECT_NE(target, handedDownTarget) << "descriptor " << fd << " is the pipe the caller handed down";
            }
            EXPECT_EQ(held.at(STDIN_FILENO), "/dev/null");
            if (outputToFile) {
                EXPECT_EQ(held.at(STDOUT_FILENO), outFile.string()) << "output to a file goes on there";
            }
            EXPECT_TRUE(tervane::testing::eventually([&] { return ended(server); }))
                << "the server did not end on SIGTERM";
        }
    }
}

// A good value too: each program given the file to write where it listens
// writes it there, in either form.
TEST(ProgramConventionsTest, TheProgramsStartWithValuesInEitherForm) {
    TempDir dir{"vyl-conventions-"};
    int n = 0;
    for (const bool joined : {false, true}) {
        const auto option = [&](const std::string& name, const std::string& value) {
            return joined ? std::vector<std::string>{name + "=" + value} : std::vector<std::string>{name, value};
        };
        const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        for (const Program& program : {kPrograms[2], kPrograms[3], kPrograms[4]}) {
            SCOPED_TRACE(std::string(program.name) + (joined ? " --port-file=FILE" : " --port-file FILE"));
            const auto portFile = dir / ("port-" + std::to_string(++n));
            ProgramRun run(program.path, join(option("--port-file", portFile.string()), option("--listen", "127.0.0.1")), dir);
            const std::string port = awaitFile(portFile);
            EXPECT_FALSE(port.empty()) << run.err();
            if (program.name == std::string("measurement-peer")) {
                EXPECT_TRUE(startsWith(port, "{\"tcp\": ")) << port;
            } else {
                EXPECT_GT(std::stoi(port.empty() ? "0" : port), 0) << port;
            }
            EXPECT_EQ(run.stop(), 0) << run.err();
        }

        SCOPED_TRACE(joined ? "vyl-host --socket=PATH --socket-file=FILE" : "vyl-host --socket PATH --socket-file FILE");
        const auto socket = dir / ("host-" + std::to_string(++n) + ".sock");
        const auto socketFile = dir / ("socket-" + std::to_string(n));
        ProgramRun host(VYL_HOST,
                 join(join(option("--socket", socket.string()), option("--socket-file", socketFile.string())),
                      option("--main-interface", "none")),
                 dir);
        EXPECT_EQ(awaitFile(socketFile), socket.string() + "\n") << host.err();

        // channel-driver reaches that socket by either form of --socket and
        // reads its script from standard input with "-f -".
        ProgramRun driver(CHANNEL_DRIVER, join(option("--socket", socket.string()), {"-f", "-", "--close"}), dir);
        EXPECT_EQ(driver.wait(), 0) << driver.err();
        EXPECT_EQ(host.stop(), 0) << host.err();
    }
}

}  // namespace
