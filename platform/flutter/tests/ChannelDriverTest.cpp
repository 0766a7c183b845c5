#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "LineClient.h"
#include "platform_flutter/FlutterEventChannel.h"
#include "platform_flutter/FlutterMethodChannel.h"
#include "platform_flutter/SocketMessengerServer.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

extern char** environ;

namespace tervane::platform::flutter {
namespace {

using namespace std::chrono_literals;
using testing::MainThread;
using tervane::testing::TempDir;

struct DriverRun {
    int status = -1;  // exit status; -1 when it had to be stopped
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

// Starts channel-driver with `args`, feeds it `input`, collects its output,
// and stops it (only the process it started) if it outlives `bound`.
DriverRun runDriver(const std::vector<std::string>& args, const std::string& input = "",
                    std::chrono::milliseconds bound = 20s) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{CHANNEL_DRIVER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) throw std::runtime_error("spawn failed");
    if (!input.empty()) {
        [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);

    DriverRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool stopped = false;
    while (open > 0) {
        const auto left = tervane::testing::scaled(bound) -
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (left.count() <= 0 && !stopped) {
            ::kill(pid, SIGKILL);
            stopped = true;
        }
        if (::poll(fds, 2, 100) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.status = !stopped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(text.substr(start, nl - start));
    }
    return out;
}

// Ticks: on listen, sends as many events as the listen's argument says.
class TickHandler : public FlutterStreamHandler {
public:
    explicit TickHandler(foundation::MainQueue& queue) : queue_(queue) {}
    std::optional<FlutterError> onListenWithArguments(const Value& arguments, FlutterEventSink events) override {
        const int count = arguments.intValue();
        queue_.async([events, count] {
            for (int i = 1; i <= count; ++i) events(Value(i));
            events(FlutterEndOfEventStream);
        });
        return std::nullopt;
    }
    std::optional<FlutterError> onCancelWithArguments(const Value&) override { return std::nullopt; }

private:
    foundation::MainQueue& queue_;
};

class ChannelDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        SocketMessengerOptions options;
        options.socketPath = dir.path() / "channels.sock";
        server = std::make_shared<SocketMessengerServer>(options, queue);
        FlutterMethodChannel("test/echo", server).setMethodCallHandler([](const FlutterMethodCall& call, FlutterResult result) {
            if (call.method == "echo") {
                result(call.arguments);
            } else if (call.method == "fail") {
                result(FlutterError::errorWithCode("123", "no arguments provided"));
            } else if (call.method != "never") {
                result(FlutterMethodNotImplemented);
            }
        });
        FlutterEventChannel("test/ticks", server).setStreamHandler(std::make_shared<TickHandler>(queue));
        server->start();
        mainThread = std::make_unique<MainThread>(queue);
    }
    void TearDown() override { mainThread.reset(); }

    std::string socket() const { return server->socketPath().string(); }

    TempDir dir{"vyl-driver-"};
    foundation::MainQueue queue;
    std::shared_ptr<SocketMessengerServer> server;
    std::unique_ptr<MainThread> mainThread;
};

TEST_F(ChannelDriverTest, RunsAScriptAndPrintsEachLineAsItArrives) {
    const std::string script =
        "# ticks and an echo\n"
        "listen test/ticks 3\n"
        "wait event test/ticks 3\n"
        "wait end test/ticks\n"
        "call test/echo echo {\"url\": \"http://127.0.0.1\", \"n\": 1.0}\n"
        "wait reply\n"
        "call test/echo fail\n"
        "call test/echo other\n"
        "wait reply 4\n";
    const auto run = runDriver({"--socket", socket(), "--script", "-"}, script);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.out), (std::vector<std::string>{
                                  R"({"type":"reply","channel":"test/ticks","id":1,"result":null})",
                                  R"({"type":"event","channel":"test/ticks","value":1})",
                                  R"({"type":"event","channel":"test/ticks","value":2})",
                                  R"({"type":"event","channel":"test/ticks","value":3})",
                                  R"({"type":"end-of-stream","channel":"test/ticks"})",
                                  R"({"type":"reply","channel":"test/echo","id":2,"result":{"url":"http://127.0.0.1","n":1.0}})",
                                  R"({"type":"error","channel":"test/echo","id":3,"code":"123","message":"no arguments provided","details":null})",
                                  R"({"type":"not-implemented","channel":"test/echo","id":4})",
                              }));
}

TEST_F(ChannelDriverTest, CommandLineStepsUntilConditionsAndVerboseEcho) {
    const auto run = runDriver({"--socket", socket(), "--listen", "test/ticks", "-e", "call test/echo echo \"hi\"",
                                "--until-reply", "-v", "--close"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto out = lines(run.out);
    EXPECT_NE(std::find(out.begin(), out.end(), R"({"type":"reply","channel":"test/echo","id":2,"result":"hi"})"),
              out.end())
        << run.out;
    EXPECT_EQ(lines(run.err), (std::vector<std::string>{
                                  R"(> {"type":"listen","channel":"test/ticks","id":1})",
                                  R"(> {"type":"call","channel":"test/echo","method":"echo","arguments":"hi","id":2})",
                                  R"(> {"type":"close"})",
                              }));

    const auto raw = runDriver({"--socket", socket(), "-e", "send {not json", "-e", "call test/echo echo", "--until-reply"});
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(lines(raw.out).front(),
              R"({"type":"error","channel":null,"id":null,"code":"invalid_line","message":"not JSON: invalid JSON near byte 3","details":null})");
}

TEST_F(ChannelDriverTest, ATimeLimitEndsAWaitForAnAnswerThatNeverComes) {
    const auto run = runDriver({"--socket", socket(), "-e", "call test/echo never", "--until-reply", "--timeout", "0.5"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "channel-driver: the time limit passed\n");
    EXPECT_LT(run.took, 500ms + tervane::testing::scaled(9500ms));
}

TEST_F(ChannelDriverTest, AHostThatHangsUpEndsTheWait) {
    testing::LineClient holder(server->socketPath());  // the driver is the second user interface: busy
    holder.sendLine(R"({"type":"call","channel":"test/echo","method":"echo","id":1})");
    ASSERT_TRUE(holder.readLine());
    const auto busy = runDriver({"--socket", socket(), "-e", "call test/echo echo", "--until-reply"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.out.find("\"code\":\"busy\""), std::string::npos);
    // Refused before or after its call went out, whichever came first.
    EXPECT_TRUE(busy.err == "channel-driver: --until-reply: the host closed the connection\n" ||
                busy.err == "channel-driver: -e 1:1: the host closed the connection\n")
        << busy.err;
    const auto closed = runDriver({"--socket", socket(), "-e", "wait closed"});
    EXPECT_EQ(closed.status, 0) << closed.err;
}

TEST(ChannelDriverUsageTest, RefusesBadCommandLinesBeforeConnecting) {
    TempDir dir{"vyl-driver-"};
    const std::string nowhere = (dir.path() / "none.sock").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* firstErrorLine;
        int status;  // 2: a command line it cannot take
    };
    const Case cases[] = {
        {"no socket", {"-e", "close"}, "channel-driver: --socket is required", 2},
        {"bad step", {"--socket", nowhere, "-e", "call c"}, "channel-driver: -e 1:1: call needs a method", 2},
        {"wait before call", {"--socket", nowhere, "--until-reply"},
         "channel-driver: --until-reply: wait reply comes before that call", 2},
        {"unknown option", {"--socket", nowhere, "--fast"}, "channel-driver: unrecognised option '--fast'", 2},
        {"bad timeout", {"--socket", nowhere, "--timeout", "soon"}, "channel-driver: --timeout needs seconds (0: none)", 2},
        {"missing script", {"--socket", nowhere, "-f", (dir.path() / "none.txt").string()},
         "channel-driver: --script: cannot read ", 2},
        {"step of two lines", {"--socket", nowhere, "-e", "close\nclose"}, "channel-driver: -e takes one line", 2},
        {"nobody listening", {"--socket", nowhere, "-e", "close"}, "channel-driver: cannot connect to ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = runDriver(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.rfind(c.firstErrorLine, 0), 0u) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
    const auto help = runDriver({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: channel-driver --socket PATH", 0), 0u);
    // Each status the driver ends with (the cases above, and 3 of a time limit) is in its usage.
    std::string flowing = help.out;
    std::replace(flowing.begin(), flowing.end(), '\n', ' ');
    for (const char* status : {"0 when the steps are done", "1 for a script or connection error",
                               "2 for a command line it cannot take", "3 when the time limit (--timeout) passed"}) {
        EXPECT_NE(flowing.find(status), std::string::npos) << status << " in " << help.out;
    }
}

}  // namespace
}  // namespace tervane::platform::flutter
