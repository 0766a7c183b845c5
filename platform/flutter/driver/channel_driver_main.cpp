// channel-driver: speaks the host's JSON-lines channel protocol for people and
// scripts. Connects to the host's socket, runs its steps in order (from -e,
// --listen and --script, as given), prints every line the host sends on
// standard output as it arrives, and ends when the steps are done.
// Exit status: 0 done, 1 script or connection error, 2 a command line it
// cannot take, 3 time limit.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverScript.h"
#include "platform_command_line/CommandLine.h"
#include "platform_command_line/InputFile.h"
#include "platform_flutter/ChannelLines.h"

namespace {

using tervane::platform::flutter::InLine;
using tervane::platform::flutter::OutLine;
using tervane::platform::flutter::driver::Step;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxReadLine = 16 * 1024 * 1024;

const char* const kUsage =
    "usage: channel-driver --socket PATH [options]\n"
    "  -e, --step TEXT        run one step (see below); repeatable\n"
    "  -f, --script FILE      run the steps of FILE ('-': standard input)\n"
    "      --listen CHANNEL   same as -e 'listen CHANNEL'\n"
    "      --until-reply      after the steps, wait for the answer to the last call\n"
    "      --until-event CH   after the steps, wait for one more event on CH\n"
    "      --close            after the steps, send a close line\n"
    "      --timeout SECONDS  time limit of the whole run (default 60; 0: none)\n"
    "  -v, --verbose          echo each line sent on standard error, after '> '\n"
    "      --version          the program's version\n"
    "  -h, --help             this text\n"
    "Options take their value as --option VALUE or --option=VALUE.\n"
    "Steps, in order given:\n"
    "  call CHANNEL METHOD [ARGUMENTS-JSON] | listen CHANNEL [ARGUMENTS-JSON]\n"
    "  cancel CHANNEL [ARGUMENTS-JSON] | close | send RAW-LINE | sleep MILLISECONDS\n"
    "  wait reply [ID] | wait event CHANNEL [N] | wait end CHANNEL | wait closed\n"
    "call, listen and cancel get the ids 1, 2, 3, ... in order. Every line the host\n"
    "sends is printed on standard output, one per line.\n"
    "Exit status: 0 when the steps are done; 1 for a script or connection error (the\n"
    "reason on standard error); 2 for a command line it cannot take; 3 when the time\n"
    "limit (--timeout) passed.\n";

// What arrived, shared between the reader thread and the steps.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::int64_t> answered;
    std::map<std::string, std::int64_t> events;
    std::map<std::string, std::int64_t> ends;
    bool closed = false;
    std::string readError;
};

void readLines(int fd, Inbox& inbox) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t newline; (newline = buffer.find('\n', start)) != std::string::npos; start = newline + 1) {
            const std::string_view line(buffer.data() + start, newline - start);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
            auto parsed = tervane::platform::flutter::parseOutLine(line);
            if (!parsed) continue;
            std::lock_guard lock(inbox.mutex);
            switch (parsed->type) {
            case OutLine::Type::Reply:
            case OutLine::Type::Error:
            case OutLine::Type::NotImplemented:
                if (auto id = parsed->id.integer()) inbox.answered.insert(*id);
                break;
            case OutLine::Type::Event: ++inbox.events[parsed->channel.value_or("")]; break;
            case OutLine::Type::EndOfStream: ++inbox.ends[parsed->channel.value_or("")]; break;
            case OutLine::Type::EventError: break;
            }
            inbox.changed.notify_all();
        }
        buffer.erase(0, start);
        if (buffer.size() > kMaxReadLine) {
            std::lock_guard lock(inbox.mutex);
            inbox.readError = "a line from the host is longer than " + std::to_string(kMaxReadLine) + " bytes";
            break;
        }
    }
    std::lock_guard lock(inbox.mutex);
    inbox.closed = true;
    inbox.changed.notify_all();
}

enum class WaitOutcome { Done, Closed, TimedOut };

class Run {
public:
    Run(int fd, Inbox& inbox, std::optional<Clock::time_point> deadline, bool verbose)
        : fd_(fd), inbox_(inbox), deadline_(deadline), verbose_(verbose) {}

    // 0, or the exit status.
    int execute(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            if (const int status = one(step)) return status;
        }
        return 0;
    }

private:
    int one(const Step& step) {
        switch (step.kind) {
        case Step::Kind::Call:
        case Step::Kind::Listen:
        case Step::Kind::Cancel: {
            InLine line;
            line.type = step.kind == Step::Kind::Call     ? InLine::Type::Call
                        : step.kind == Step::Kind::Listen ? InLine::Type::Listen
                                                          : InLine::Type::Cancel;
            line.channel = step.channel;
            line.method = step.method;
            line.arguments = step.arguments;
            line.id = tervane::platform::foundation::Value(++lastId_);
            std::string error;
            auto text = tervane::platform::flutter::formatInLine(line, &error);
            if (!text) return fail(step.origin + ": " + error);
            return send(*text, step);
        }
        case Step::Kind::Close: return send(R"({"type":"close"})", step);
        case Step::Kind::Send: return send(step.raw, step);
        case Step::Kind::Sleep: {
            auto until = Clock::now() + std::chrono::milliseconds(step.number);
            if (deadline_ && until > *deadline_) {
                std::this_thread::sleep_until(*deadline_);
                return timedOut();
            }
            std::this_thread::sleep_until(until);
            return 0;
        }
        case Step::Kind::WaitReply: {
            const std::int64_t id = step.number ? step.number : lastId_;
            return waited(step, wait([&] { return inbox_.answered.count(id) != 0; }));
        }
        case Step::Kind::WaitEvent: {
            const std::int64_t wanted = (consumedEvents_[step.channel] += step.number);
            return waited(step, wait([&] { return inbox_.events[step.channel] >= wanted; }));
        }
        case Step::Kind::WaitEnd: {
            const std::int64_t wanted = ++consumedEnds_[step.channel];
            return waited(step, wait([&] { return inbox_.ends[step.channel] >= wanted; }));
        }
        case Step::Kind::WaitClosed: return waited(step, wait([] { return false; }));
        }
        return 0;
    }

    template <typename Predicate>
    WaitOutcome wait(Predicate done) {
        std::unique_lock lock(inbox_.mutex);
        auto ready = [&] { return done() || inbox_.closed; };
        if (deadline_) {
            if (!inbox_.changed.wait_until(lock, *deadline_, ready)) return WaitOutcome::TimedOut;
        } else {
            inbox_.changed.wait(lock, ready);
        }
        return done() ? WaitOutcome::Done : WaitOutcome::Closed;
    }

    int waited(const Step& step, WaitOutcome outcome) {
        switch (outcome) {
        case WaitOutcome::Done: return 0;
        case WaitOutcome::TimedOut: return timedOut();
        case WaitOutcome::Closed: {
            if (step.kind == Step::Kind::WaitClosed) return 0;
            std::string reason;
            {
                std::lock_guard lock(inbox_.mutex);
                reason = inbox_.readError.empty() ? "the host closed the connection" : inbox_.readError;
            }
            return fail(step.origin + ": " + reason);
        }
        }
        return 0;
    }

    int send(const std::string& text, const Step& step) {
        if (verbose_) std::cerr << "> " << text << "\n";
        std::string line = text + "\n";
        std::size_t offset = 0;
        while (offset < line.size()) {
            const ssize_t n = ::send(fd_, line.data() + offset, line.size() - offset, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EPIPE || errno == ECONNRESET) return fail(step.origin + ": the host closed the connection");
                return fail(step.origin + ": sending failed: " + std::strerror(errno));
            }
            offset += static_cast<std::size_t>(n);
        }
        return 0;
    }

    int timedOut() {
        std::cerr << "channel-driver: the time limit passed\n";
        return 3;
    }

    int fail(const std::string& message) {
        std::cerr << "channel-driver: " << message << "\n";
        return 1;
    }

    int fd_;
    Inbox& inbox_;
    std::optional<Clock::time_point> deadline_;
    bool verbose_;
    std::int64_t lastId_ = 0;
    std::map<std::string, std::int64_t> consumedEvents_;
    std::map<std::string, std::int64_t> consumedEnds_;
};

}  // namespace

int main(int argc, char** argv) {
    using tervane::platform::flutter::driver::parseScript;
    std::string socketPath;
    std::vector<Step> steps;
    std::vector<Step> finalSteps;
    double timeoutSeconds = 60;
    bool verbose = false;
    int commandLineStep = 0;

    tervane::command_line::Options commandLine("channel-driver", kUsage);
    auto addText = [&](const std::string& text, const std::string& origin) {
        if (std::string error; !parseScript(text, origin, steps, error)) commandLine.fail(error);
    };
    using V = const std::string&;
    commandLine.value("socket", [&](V v) { socketPath = v; })
        .value("step,e", [&](V v) {
            if (v.find('\n') != std::string::npos) commandLine.fail("-e takes one line");
            addText(v, "-e " + std::to_string(++commandLineStep));
        })
        .value("listen", [&](V v) { addText("listen " + v, "--listen " + v); })
        .value("script,f", [&](V v) {
            std::string text;
            if (v == "-") {
                text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            } else {
                if (const auto why = tervane::command_line::unusableInputFile(v)) commandLine.fail("--script: " + *why);
                // A read that still fails throws from the stream buffer: told, never an abort.
                try {
                    std::ifstream in(v, std::ios::binary);
                    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                } catch (const std::exception&) {
                    commandLine.fail("--script: cannot read " + v + ": " + std::strerror(errno));
                }
            }
            addText(text, v == "-" ? "stdin" : v);
        })
        .flag("until-reply", [&] { finalSteps.push_back(Step{Step::Kind::WaitReply, {}, {}, {}, {}, 0, "--until-reply"}); })
        .value("until-event", [&](V v) {
            finalSteps.push_back(Step{Step::Kind::WaitEvent, v, {}, {}, {}, 1, "--until-event " + v});
        })
        .flag("close", [&] { finalSteps.push_back(Step{Step::Kind::Close, {}, {}, {}, {}, 0, "--close"}); })
        .value("timeout", [&](V v) {
            std::istringstream in(v);
            if (!(in >> timeoutSeconds) || !in.eof() || timeoutSeconds < 0) commandLine.fail("--timeout needs seconds (0: none)");
        })
        .flag("verbose,v", [&] { verbose = true; });
    commandLine.parse(argc, argv);
    if (socketPath.empty()) commandLine.fail("--socket is required");
    // --close goes last, after the waits.
    std::stable_partition(finalSteps.begin(), finalSteps.end(), [](const Step& s) { return s.kind != Step::Kind::Close; });
    steps.insert(steps.end(), finalSteps.begin(), finalSteps.end());
    if (std::string error; !tervane::platform::flutter::driver::checkSteps(steps, error)) commandLine.fail(error);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) commandLine.fail("the socket path is too long");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::cerr << "channel-driver: cannot connect to " << socketPath << ": " << std::strerror(errno) << "\n";
        return 1;
    }

    std::optional<Clock::time_point> deadline;
    if (timeoutSeconds > 0) {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    }
    Inbox inbox;
    std::thread reader([&] { readLines(fd, inbox); });
    const int status = Run(fd, inbox, deadline, verbose).execute(steps);

    // Hang up; lines already on their way are still printed, for a moment.
    ::shutdown(fd, SHUT_WR);
    {
        std::unique_lock lock(inbox.mutex);
        inbox.changed.wait_for(lock, std::chrono::seconds(2), [&] { return inbox.closed; });
    }
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
    return status;
}
