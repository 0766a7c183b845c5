#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}  // namespace Poco

namespace tervane::measurement_library {

// The outcome of one command line.
class CommandLineResult {
public:
    CommandLineResult(std::string output, std::string errorOutput, std::int32_t exitCode, bool timedOut);

    // The kept part of standard output (see CommandLineHelper::applyOutputWindow),
    // of at most maxCommandOutputBytes of what the command wrote. A command
    // killed at its deadline keeps what it wrote before.
    std::string output;
    // Standard error as written, up to maxCommandOutputBytes; after a time-out,
    // what was written before it.
    std::string errorOutput;
    // The exit status; the signal number when a signal ended the command; 383
    // when it was still running at its deadline and was killed.
    std::int32_t exitCode;
    // The wait for the command lasted longer than its time-out.
    bool timedOut;
};

class CommandLineException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command that outlived its time-out. It is a CommandLineException, so a
// caller that catches the failures of a command sees time-outs too; catch it
// first to tell them apart. Its text is always "TIMEOUT".
class CommandLineTimeoutException : public CommandLineException {
public:
    CommandLineTimeoutException() : CommandLineException("TIMEOUT") {}
};

// How a command text reaches the shell that runs it.
enum class CommandText {
    // Through the two shells described at CommandLineHelper: the library's
    // own fixed command lines with quoteArgument() values in them.
    ForTwoShells,
    // Read by exactly one `sh -c`, unchanged: a whole command line given by a
    // user or a control document (a command-line task's command, a program
    // task's program and arguments), whose quotes and `$` are its own; and
    // the library's fixed command lines written for one shell, which hold no
    // outside value (the device-fact probes).
    AsGiven,
};

// Largest part of a command's standard output, and of its standard error,
// that a call keeps; what comes beyond is read and dropped, and the kept text
// ends in outputCutMarker.
inline constexpr std::size_t maxCommandOutputBytes = std::size_t{8} << 20;
inline constexpr const char* outputCutMarker = "\n[output cut: more than 8 MiB]\n";

// A process group started by CommandLineHelper whose leader has not been reaped yet.
struct RunningProcessGroup {
    pid_t processGroupId;
    std::string command;
};

// Runs shell command lines and finds the executables of external programs.
//
// A command given as it stands (CommandText::AsGiven: a command-line task's
// command, a program task's command line) is read by exactly one `sh -c`.
// The library's own fixed command lines pass two shells instead:
// "/bin/sh -c" reads `<sh> -c "<command>"` (the
// command's double quotes escaped, the whole enclosed in double quotes when it
// contains a blank), so `$`, backticks and backslashes are taken by that first
// shell and the inner `sh` runs what is left. Fixed command texts are written
// for that (`\$0` reaches the inner shell as `$0`). Every value placed in a
// command that is not a fixed literal of the program (host names, paths, JSON,
// tokens, anything from a document or a user) MUST go through quoteArgument();
// nothing else keeps such a value from being run as shell code.
//
// Children run with the platform's tool directory first on their search path,
// in a process group of their own; whatever is left of that group when a call
// returns is killed.
//
// Children are waited for by pid and reaped only after their group is killed,
// so the process must neither ignore SIGCHLD nor reap children it did not
// start (a call whose child was reaped elsewhere fails and kills nothing).
//
// Thread safety: every operation may be called from any thread at the same time.
//
// This class is the one interface of the command runner; its parts are units
// of their own beside it: ShellProcess (starting and watching a command),
// ProcessGroupRegistry (the groups it started), ShellQuoting, OutputWindow
// and PackagedExecutableLookup.
class CommandLineHelper {
public:
    // Runs `command` and waits for it for at most `timeout` (then kills it).
    // `input` is written to its standard input, which is then closed. Returns
    // the result, timed out or not; throws CommandLineException when the
    // command could not be run or exited with a non-zero status before its
    // deadline. Blocks the calling thread for at most about `timeout` (plus the
    // time the kernel takes to end a killed child).
    static std::unique_ptr<CommandLineResult> executeOnCommandLine(const std::string& command,
                                                                   std::chrono::nanoseconds timeout,
                                                                   const std::string& input,
                                                                   const std::string& resStart,
                                                                   const std::string& resEnd, bool keepLineBreaks,
                                                                   CommandText form = CommandText::ForTwoShells);

    // Runs `command` as executeOnCommandLine does (no input, no markers, line
    // breaks kept), but its exit status, whatever it is, and a time-out are
    // parts of the result: a non-zero status is no error here, and standard
    // error is returned, not echoed or logged line by line. For a caller that
    // shows the whole outcome itself. Throws CommandLineException only when the
    // command cannot be run.
    static std::unique_ptr<CommandLineResult> executeForResult(const std::string& command,
                                                               std::chrono::nanoseconds timeout,
                                                               CommandText form = CommandText::ForTwoShells);

    // The output of `command`; CommandLineTimeoutException on time-out,
    // CommandLineException on failure.
    static std::string simpleExec(const std::string& command, std::chrono::nanoseconds timeout, bool keepLineBreaks,
                                  CommandText form = CommandText::ForTwoShells);
    static std::string simpleExec(const std::string& command, bool keepLineBreaks,
                                  CommandText form = CommandText::ForTwoShells);

    // The output of `command`, or empty on time-out, on failure and when the output is empty.
    static std::optional<std::string> simpleExecOptional(const std::string& command, std::chrono::nanoseconds timeout,
                                                         bool keepLineBreaks,
                                                         CommandText form = CommandText::ForTwoShells);
    static std::optional<std::string> simpleExecOptional(const std::string& command, bool keepLineBreaks,
                                                         CommandText form = CommandText::ForTwoShells);

    // Echoes every line of the standard-error text to standard output as
    // "stderr: <line>" and logs it at error level, when the text is complete;
    // returns the text unchanged, or empty when it is not complete.
    static std::string logAndReturnError(std::future<std::string>& errorOutput);

    // The part of a command's standard output between the markers: with an
    // empty `resStart` from the first line on, else from just after the first
    // occurrence of `resStart`; up to the first occurrence of a non-empty
    // `resEnd` on a later line (or in the rest of that first line when
    // `resStart` is empty). Lines are joined with "\n" when `keepLineBreaks`,
    // else with nothing.
    static std::string applyOutputWindow(const std::string& text, const std::string& resStart,
                                         const std::string& resEnd, bool keepLineBreaks);

    // Makes `value` reach the inner shell as exactly one literal word, through
    // both shell passes, whatever it contains. Use it for every value that is
    // not a fixed literal, and place the result after a command word and a
    // blank (a command made of nothing but one quoted word is not enclosed for
    // the first shell). A value that begins with "-" is still taken as an
    // option by most programs: put "--" before it where the program allows.
    // Throws std::invalid_argument for a value with a NUL character, which no
    // command line can carry.
    static std::string quoteArgument(const std::string& value);

    static void initializeExecutorNames(std::map<std::string, std::string>& names);
    static std::string getExecutorForName(const std::string& name, const std::string& defaultExecutor);

    // The full path of the running executable; std::system_error when it cannot be told.
    static std::filesystem::path getProgramLocation();

    // A packaged copy of program `name` (or `name`-amd64) near the running executable.
    static std::optional<std::string> findPackagedExecutable(const std::string& name);
    // `name` near `directory`: in it, in ../Resources, in ../Frameworks/App.framework/Resources/flutter_assets/assets/bin.
    static std::optional<std::string> findPackagedExecutable(const std::string& name,
                                                             const std::filesystem::path& directory);

    // The process groups of the calls still running, oldest first.
    static std::vector<RunningProcessGroup> runningProcessGroups();

    // Sends SIGKILL to every process group of a running call for which
    // `select` is true (every one when `select` is empty) and returns them. Only
    // groups this class started are ever signalled; their calls then return as
    // for a command ended by a signal. `select` runs under the registry's lock
    // and must not call back into this class.
    static std::vector<RunningProcessGroup> killRunningProcessGroups(
        const std::function<bool(const RunningProcessGroup&)>& select = {});

    static Poco::Logger& getLogger();

    // Milliseconds; the time-out of the overloads without one.
    static std::atomic<std::int64_t> defaultExecTimeout;

    // Whether the "stderr: " lines and "exception on child process execution: "
    // are also written to the process's standard output (true) or only logged.
    // A program whose console shows the log turns it off, so that each line
    // reaches that console once.
    static std::atomic<bool> echoToStandardOutput;
};

}  // namespace tervane::measurement_library
