#include "helper/ShellProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "ToolPath.h"
#include "helper/CommandLineHelper.h"
#include "helper/ProcessGroupRegistry.h"
#include "helper/ShellQuoting.h"

namespace tervane::measurement_library {

namespace {

using Clock = std::chrono::steady_clock;

// The process library's mark for a child that is still active; the exit code
// of a command that was killed at its deadline.
constexpr std::int32_t stillActiveExitCode = 0x17F;
// Without a pidfd the child's exit wakes nobody, so the wait looks every tick.
constexpr std::chrono::milliseconds exitPollTick{10};
// Bounds one ppoll so that its timespec stays far from any overflow.
constexpr std::chrono::hours longestSingleWait{1};
constexpr std::size_t ioChunkSize = 64 * 1024;

std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// The child's ends are duplicated onto 0, 1 and 2; one that already is one of
// those numbers could be overwritten by another before its own turn.
FileDescriptor aboveStandardStreams(FileDescriptor fd) {
    if (fd.get() > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        throw systemError("fcntl");
    }
    return FileDescriptor(moved);
}

struct Pipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

// Close-on-exec, so that children other threads start at the same time do not
// hold our ends open (which would keep this call from ever seeing EOF).
Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw systemError("pipe2");
    }
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    return Pipe{aboveStandardStreams(std::move(readEnd)), aboveStandardStreams(std::move(writeEnd))};
}

void setNonBlocking(const FileDescriptor& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        throw systemError("fcntl");
    }
}

// Computed once: the process's environment at first use with the tool
// directory first on PATH. The library never changes its own environment.
struct ChildEnvironment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;
    std::string searchPath;
};

const ChildEnvironment& childEnvironment() {
    // Never destroyed: calls on other threads may outlive static destruction at exit.
    static const ChildEnvironment* environment = [] {
        auto* made = new ChildEnvironment;
        made->entries = platform::childEnvironment();
        for (auto& entry : made->entries) {
            made->pointers.push_back(entry.data());
        }
        made->pointers.push_back(nullptr);
        made->searchPath = platform::searchPath(made->entries);
        return made;
    }();
    return *environment;
}

pid_t spawnShell(std::vector<std::string> arguments, int stdinFd, int stdoutFd, int stderrFd, char* const* envp) {
    posix_spawn_file_actions_t actions;
    if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions_init");
    }
    posix_spawnattr_t attributes;
    if (const int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        throw std::system_error(rc, std::generic_category(), "posix_spawnattr_init");
    }
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attributes;
        ~Cleanup() {
            ::posix_spawnattr_destroy(attributes);
            ::posix_spawn_file_actions_destroy(actions);
        }
    } cleanup{&actions, &attributes};

    sigset_t defaultSignals;
    ::sigfillset(&defaultSignals);
    ::sigdelset(&defaultSignals, SIGKILL);
    ::sigdelset(&defaultSignals, SIGSTOP);
    sigset_t noSignals;
    ::sigemptyset(&noSignals);

    int rc = ::posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    if (rc == 0) {
        rc = ::posix_spawnattr_setflags(&attributes,
                                        POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    // Group 0: the child leads a new group whose id is its pid.
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attributes, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &noSignals);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "posix_spawn attributes");
    }

    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, arguments.front().c_str(), &actions, &attributes, argv.data(), envp);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "cannot start " + arguments.front());
    }
    return pid;
}

// The leader of a started command line and its process group. The leader is
// never reaped before the group has been killed and unregistered: while we
// hold it as a zombie, neither its pid nor its group id can be given to
// another process, so no signal of ours can reach a stranger.
class ChildProcess {
public:
    ChildProcess(pid_t pid, const std::string& command) : pid_(pid) {
        ProcessGroupRegistry::add(pid_, command);
#ifdef SYS_pidfd_open
        // A pidfd turns readable when the child exits, so the wait needs no tick.
        const long pidFd = ::syscall(SYS_pidfd_open, pid_, 0);
        if (pidFd >= 0) {
            pidFd_ = FileDescriptor(static_cast<int>(pidFd));
        }
#endif
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess() {
        if (!lost_ && !exited_) {
            ::kill(pid_, SIGKILL);
            waitWithoutReaping(0, std::nothrow);
        }
        if (lost_) {
            // Someone else reaped our child: its ids may name other processes by now.
            ProcessGroupRegistry::remove(pid_);
            return;
        }
        ::kill(-pid_, SIGKILL);
        ProcessGroupRegistry::remove(pid_);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    int exitNotifier() const { return exited_ ? -1 : pidFd_.get(); }
    bool hasExited() const { return exited_; }
    std::int32_t exitCode() const { return exitCode_; }

    bool checkExited() {
        if (!exited_) {
            waitWithoutReaping(WNOHANG);
        }
        return exited_;
    }

    // The leader, unreaped, keeps the group's id ours.
    void killGroup() {
        if (!lost_) ::kill(-pid_, SIGKILL);
    }

    void killAndWait() {
        if (exited_) {
            return;
        }
        if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
            throw systemError("terminate error");
        }
        waitWithoutReaping(0);
        exitCode_ = stillActiveExitCode;
    }

private:
    void waitWithoutReaping(int extraFlags) {
        if (!waitWithoutReaping(extraFlags, std::nothrow)) {
            throw std::system_error(lastError_, std::generic_category(), "running error");
        }
    }

    bool waitWithoutReaping(int extraFlags, std::nothrow_t) {
        siginfo_t info{};
        while (true) {
            info.si_pid = 0;
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | extraFlags) == 0) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            lastError_ = errno;
            if (errno == ECHILD) {
                lost_ = true;
            }
            return false;
        }
        if (info.si_pid == pid_) {
            exited_ = true;
            // The exit status for CLD_EXITED, the signal number for CLD_KILLED and CLD_DUMPED.
            exitCode_ = info.si_status;
        }
        return true;
    }

    pid_t pid_;
    FileDescriptor pidFd_;
    bool exited_ = false;
    bool lost_ = false;
    int lastError_ = 0;
    std::int32_t exitCode_ = 0;
};

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the
// whole process. The calling thread keeps it blocked while it feeds the child
// and takes back the one signal its own write raised.
class SigpipeBlock {
public:
    SigpipeBlock() {
        ::sigemptyset(&pipeOnly_);
        ::sigaddset(&pipeOnly_, SIGPIPE);
        sigset_t pending;
        ::sigemptyset(&pending);
        ::sigpending(&pending);
        wasPending_ = ::sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock() {
        if (brokenPipe_ && !wasPending_) {
            const timespec noWait{};
            while (::sigtimedwait(&pipeOnly_, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void noteBrokenPipe() { brokenPipe_ = true; }

private:
    sigset_t pipeOnly_{};
    sigset_t previous_{};
    bool wasPending_ = false;
    bool brokenPipe_ = false;
};

// What a call keeps of one of the command's streams: at most
// maxCommandOutputBytes, then the cut marker; the rest is read and dropped,
// so that the command is never held up by a full pipe.
struct CappedText {
    std::string text;
    bool cut = false;

    void append(const char* data, std::size_t size) {
        if (cut) {
            return;
        }
        const std::size_t room = maxCommandOutputBytes - text.size();
        if (size <= room) {
            text.append(data, size);
            return;
        }
        text.append(data, room);
        text += outputCutMarker;
        cut = true;
    }
};

// Reads what is there; true at end of stream.
bool drain(const FileDescriptor& fd, CappedText& text) {
    char buffer[ioChunkSize];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return false;
        }
        throw systemError("read from child");
    }
}

// Writes what the pipe takes; true when all input is written or the child stopped reading.
bool feed(const FileDescriptor& fd, const std::string& input, std::size_t& written, SigpipeBlock& sigpipe) {
    while (written < input.size()) {
        const std::size_t chunk = std::min(ioChunkSize, input.size() - written);
        const ssize_t n = ::write(fd.get(), input.data() + written, chunk);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        }
        if (n < 0 && errno == EPIPE) {
            sigpipe.noteBrokenPipe();
            return true;
        }
        throw systemError("write to child");
    }
    return true;
}

Clock::time_point deadlineAfter(Clock::time_point start, std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) {
        return start;
    }
    if (timeout >= Clock::time_point::max() - start) {
        return Clock::time_point::max();
    }
    return start + std::chrono::duration_cast<Clock::duration>(timeout);
}

timespec toTimespec(Clock::duration wait) {
    wait = std::clamp<Clock::duration>(wait, Clock::duration::zero(), longestSingleWait);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

}  // namespace

ShellProcessOutcome ShellProcess::run(const std::string& command, const std::string& input,
                                      std::chrono::nanoseconds timeout, ShellPasses passes) {
    if (command.find('\0') != std::string::npos) {
        throw std::invalid_argument("command contains a NUL character");
    }
    const ChildEnvironment& environment = childEnvironment();
    const auto shell = platform::findOnSearchPath("sh", environment.searchPath);
    if (!shell) {
        throw std::runtime_error("sh not found on the search path " + environment.searchPath);
    }
    std::vector<std::string> arguments;
    if (passes == ShellPasses::One) {
        arguments = {*shell, "-c", command};
    } else {
        arguments = {"/bin/sh", "-c",
                     ShellQuoting::launcherWord(*shell) + " -c " + ShellQuoting::launcherWord(command)};
    }

    Pipe standardInput = makePipe();
    Pipe standardOutput = makePipe();
    Pipe standardError = makePipe();
    setNonBlocking(standardInput.writeEnd);
    setNonBlocking(standardOutput.readEnd);
    setNonBlocking(standardError.readEnd);

    ChildProcess child(spawnShell(std::move(arguments), standardInput.readEnd.get(), standardOutput.writeEnd.get(),
                                  standardError.writeEnd.get(), environment.pointers.data()),
                       command);
    standardInput.readEnd.reset();
    standardOutput.writeEnd.reset();
    standardError.writeEnd.reset();

    ShellProcessOutcome outcome;
    CappedText outputText;
    CappedText errorText;
    std::size_t written = 0;
    FileDescriptor& inputEnd = standardInput.writeEnd;
    FileDescriptor& outputEnd = standardOutput.readEnd;
    FileDescriptor& errorEnd = standardError.readEnd;
    if (input.empty()) {
        inputEnd.reset();
    }

    const auto start = Clock::now();
    const auto deadline = deadlineAfter(start, timeout);
    {
        SigpipeBlock sigpipe;
        while (true) {
            child.checkExited();
            if (!outputEnd.isOpen() && !errorEnd.isOpen() && !inputEnd.isOpen() && child.hasExited()) {
                break;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                break;
            }

            pollfd fds[4];
            nfds_t count = 0;
            int outputSlot = -1;
            int errorSlot = -1;
            int inputSlot = -1;
            if (outputEnd.isOpen()) {
                outputSlot = static_cast<int>(count);
                fds[count++] = pollfd{outputEnd.get(), POLLIN, 0};
            }
            if (errorEnd.isOpen()) {
                errorSlot = static_cast<int>(count);
                fds[count++] = pollfd{errorEnd.get(), POLLIN, 0};
            }
            if (inputEnd.isOpen()) {
                inputSlot = static_cast<int>(count);
                fds[count++] = pollfd{inputEnd.get(), POLLOUT, 0};
            }
            Clock::duration wait = deadline - now;
            if (const int notifier = child.exitNotifier(); notifier >= 0) {
                fds[count++] = pollfd{notifier, POLLIN, 0};
            } else if (!child.hasExited()) {
                wait = std::min<Clock::duration>(wait, exitPollTick);
            }
            const timespec waitSpec = toTimespec(wait);
            if (::ppoll(fds, count, &waitSpec, nullptr) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw systemError("poll");
            }
            if (outputSlot >= 0 && fds[outputSlot].revents != 0 && drain(outputEnd, outputText)) {
                outputEnd.reset();
            }
            if (errorSlot >= 0 && fds[errorSlot].revents != 0 && drain(errorEnd, errorText)) {
                errorEnd.reset();
            }
            if (inputSlot >= 0 && fds[inputSlot].revents != 0 && feed(inputEnd, input, written, sigpipe)) {
                inputEnd.reset();
            }
        }
    }

    const auto end = Clock::now();
    if (!child.hasExited()) {
        child.killAndWait();
    }
    // What the command wrote before its deadline waits in the pipes that its
    // group still holds open; with the group ended, no one adds to it.
    if (outputEnd.isOpen() || errorEnd.isOpen()) {
        child.killGroup();
        if (outputEnd.isOpen()) drain(outputEnd, outputText);
        if (errorEnd.isOpen()) drain(errorEnd, errorText);
    }
    outcome.output = std::move(outputText.text);
    outcome.errorOutput = std::move(errorText.text);
    outcome.timedOut = (end - start) > timeout;
    outcome.exitCode = child.exitCode();
    outcome.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    return outcome;
}

}  // namespace tervane::measurement_library
