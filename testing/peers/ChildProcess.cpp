#include "peers/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace tervane::testing {

namespace {

int statusCode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile) {
    if (argv.empty()) {
        throw std::invalid_argument("ChildProcess needs a program");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions_init");
    }
    if (const int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        throw std::system_error(rc, std::generic_category(), "posix_spawnattr_init");
    }
    const std::string output = outputFile.string();
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    // Its own group, a clean signal mask and the default actions: the test
    // binary may block or ignore signals the program relies on.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) {
        sigaddset(&defaults, signal);
    }
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setsigmask(&attributes, &empty);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const int rc = ::posix_spawn(&pid_, argv.front().c_str(), &actions, &attributes, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        pid_ = -1;
        throw std::system_error(rc, std::generic_category(), "cannot start " + argv.front());
    }
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::State ChildProcess::state() {
    if (reaped_) {
        return State::Gone;
    }
    siginfo_t info{};
    // WNOWAIT leaves the program a zombie, which keeps its pid, and so the
    // group id, from being handed to another process.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        // Reaped behind our back: its ids may be someone else's now.
        reaped_ = true;
        return State::Gone;
    }
    return info.si_pid == pid_ ? State::Ended : State::Running;
}

void ChildProcess::reap() {
    if (reaped_ || pid_ <= 0) {
        return;
    }
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result == pid_) {
        status_ = statusCode(status);
    }
    reaped_ = true;
}

bool ChildProcess::running() { return pid_ > 0 && state() == State::Running; }

std::optional<int> ChildProcess::exitStatus() {
    if (pid_ <= 0) {
        return status_;
    }
    if (state() == State::Ended) {
        // Whatever the program left in its group goes with it.
        ::kill(-pid_, SIGKILL);
        reap();
    }
    return status_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || state() == State::Gone) {
        return;
    }
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    State now = state();
    while (now == State::Running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = state();
    }
    if (now == State::Gone) {
        return;
    }
    // The leader is a zombie or still running: either way the group id is
    // still ours.
    ::kill(-pid_, SIGKILL);
    reap();
}

std::optional<std::filesystem::path> ChildProcess::findProgram(const std::string& name) {
    auto executable = [](const std::filesystem::path& path) {
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        return executable(name) ? std::optional<std::filesystem::path>(name) : std::nullopt;
    }
    std::string directories = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    directories += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= directories.size()) {
        const auto colon = directories.find(':', start);
        const std::string directory =
            directories.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!directory.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(directory) / name;
            if (executable(candidate)) {
                return candidate;
            }
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return std::nullopt;
}

}  // namespace tervane::testing
