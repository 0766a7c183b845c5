#pragma once

// The command line of the project's programs, read the same way in each: long
// options as "--name value" or "--name=value", names in full (no
// abbreviations), "-h"/"--help" and "--version" everywhere, and a command line
// the program cannot take ending it with exit status 2, its reason and a line
// pointing to --help (the usage itself would bury the reason). What
// the option library refuses is told in its own words, which the user programs
// have printed since their first release: "unrecognised option '--x'", "the
// required argument for option '--x' is missing", "option '--x' does not take
// any arguments", "option '--x' cannot be specified more than once"; a word that
// is no option is named: "stray argument 'x': every argument is an option".
//
// Each option has a handler, called in the order the options were given (a
// later one wins over an earlier one; steps and faults keep their order),
// once the whole command line has been read. Threads: one owner, at start-up.

#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

namespace tervane::command_line {

// A command line the program refuses; what() is the reason, for the user.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Options {
public:
    // `program` names the program in its messages and its --version line;
    // `usage` is its help text, printed as it is.
    Options(std::string program, std::string usage);
    ~Options();
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // `names`: the long name, optionally followed by ",x" for a short one ("verbose,v").
    Options& flag(const std::string& names, std::function<void()> seen);
    Options& value(const std::string& names, std::function<void(const std::string&)> given);
    // A value option that may come more than once under eachOnce() as well.
    Options& repeatable(const std::string& names, std::function<void(const std::string&)> given);

    // Every option at most once but the repeatable ones: a second one is refused
    // ("option '--name' cannot be specified more than once") instead of winning
    // over the first.
    Options& eachOnce();

    // Reads the command line and calls the handlers. --help prints the usage
    // on standard output, --version "PROGRAM VERSION"; both end the process
    // with 0. A refused command line (also a handler's UsageError) ends it
    // through fail().
    void parse(int argc, const char* const* argv);

    // The same without ending the process: throws UsageError; false when
    // --help or --version was given and answered on `out`.
    bool parseOrThrow(int argc, const char* const* argv, std::ostream& out);

    // usageError(program(), reason), then the process ends with its status.
    [[noreturn]] void fail(const std::string& reason) const;

    const std::string& program() const { return program_; }
    const std::string& usage() const { return usage_; }

private:
    struct Table;
    std::string program_;
    std::string usage_;
    std::unique_ptr<Table> table_;
};

// "PROGRAM: reason" and "Try 'PROGRAM --help' for more information." on
// standard error; returns 2, the exit status of a usage error, for a program
// that ends by returning from main.
int usageError(const std::string& program, const std::string& reason);

// "PROGRAM VERSION", the project's version.
std::string versionLine(const std::string& program);

}  // namespace tervane::command_line
