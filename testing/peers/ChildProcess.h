#pragma once

// A program a test starts (dnsmasq, nginx), in a process group of its own,
// with standard input from /dev/null and its output appended to a file.
// Signals go to that group only, and only while its leader has not been
// reaped, so the group id can never belong to anyone else by then: nothing
// is ever stopped by name.
//
// Threads: one owner; not shared between threads.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tervane::testing {

class ChildProcess {
public:
    // argv[0] is the program's path. Throws std::system_error when it cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The group's id: the child's own pid.
    pid_t processGroup() const { return pid_; }

    // False once the program has ended (it may not have been reaped yet).
    bool running();
    // How it ended: the exit code, or 128 + the signal; nothing while it runs.
    std::optional<int> exitStatus();

    // SIGTERM to the group, up to `grace` for the program to end, then
    // SIGKILL to the group (whatever of it is left); reaps the program.
    // Returns within `grace` plus a moment. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    // The program's path: `name` itself when it holds a slash, else the first
    // executable of that name on PATH, /usr/sbin or /sbin.
    static std::optional<std::filesystem::path> findProgram(const std::string& name);

private:
    enum class State { Running, Ended, Gone };  // Ended: a zombie, not yet reaped
    State state();
    void reap();

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> status_;
};

}  // namespace tervane::testing
