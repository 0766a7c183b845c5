#pragma once

// One command line run through one shell or the two shells (see
// CommandLineHelper) in a
// process group of its own: start, feed its standard input, collect its
// standard output and error, wait for its end or its deadline, kill what is
// left of its group.

#include <chrono>
#include <cstdint>
#include <string>

namespace tervane::measurement_library {

// How the command text reaches the shell that runs it.
enum class ShellPasses {
    // `/bin/sh -c "<sh> -c <command>"`: the library's own fixed command lines,
    // written for two passes (see CommandLineHelper).
    Two,
    // `<sh> -c <command>` with the text as it stands: a whole command line
    // that a user or a control document gave.
    One,
};

struct ShellProcessOutcome {
    // What the command wrote to standard output and to standard error: all of
    // it when it closed the stream before the wait ended, else (at its
    // deadline) what it had written by the time its group was killed.
    std::string output;
    std::string errorOutput;
    // The exit status; the signal number when a signal ended the command;
    // 383 when it was still running at its deadline and was killed.
    std::int32_t exitCode = 0;
    // The wait lasted longer than the time-out.
    bool timedOut = false;
    std::chrono::nanoseconds elapsed{0};
};

class ShellProcess {
public:
    // Runs `command` as `<sh on the search path> -c <command>` under
    // "/bin/sh -c", with the platform's tool directory first on its search
    // path, and waits for at most `timeout`. When it returns, the command's
    // whole process group has been killed and its leader reaped. Throws
    // std::invalid_argument for a command with a NUL character and
    // std::system_error (or std::runtime_error without a shell) when the
    // command cannot be started or watched. Any thread; blocks the caller.
    // With ShellPasses::One the sh on that search path is started directly
    // with the text as its one command-line argument.
    static ShellProcessOutcome run(const std::string& command, const std::string& input,
                                   std::chrono::nanoseconds timeout, ShellPasses passes = ShellPasses::Two);
};

}  // namespace tervane::measurement_library
