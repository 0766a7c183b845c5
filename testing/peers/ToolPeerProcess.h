#pragma once

// The start of a tool peer's program (dnsmasq, nginx): found on PATH, /usr/sbin or /sbin, run
// in a process group of its own (ChildProcess) from a temporary directory of its own that holds
// its configuration and logs, and stopped with the directory removed. The peers differ only in
// the files they write, their command lines and how they tell that the program serves.
//
// Threads: one owner. start() gives up after three attempts of about five seconds each (times the
// tests' time factor, support/TimeFactor.h).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/ChildProcess.h"

namespace tervane::testing {

class ToolPeerProcess {
public:
    // Why `program` (empty: `name`) cannot be started, or nothing.
    static std::optional<std::string> unavailableReason(const std::string& name, const std::filesystem::path& program);

    // Throws the unavailable reason; otherwise makes the directory "vyl-<name>-XXXXXX".
    ToolPeerProcess(const std::string& name, const std::filesystem::path& program);
    ~ToolPeerProcess();
    ToolPeerProcess(const ToolPeerProcess&) = delete;
    ToolPeerProcess& operator=(const ToolPeerProcess&) = delete;

    struct Start {
        // Picks the ports, writes the files and gives the arguments after the program.
        std::function<std::vector<std::string>()> prepare;
        // Whether the program serves yet; asked every 10 ms while it runs.
        std::function<bool()> ready;
        // The program's own logs, for the failure text (its standard output and error are added).
        std::function<std::string()> logs;
    };
    // Up to three attempts, since a port that was free a moment ago may have been taken by
    // another process since. Throws "<name> did not come up: " and the last attempt's logs, the
    // process then stopped and the directory removed.
    void start(const Start& start);

    // Stops the process group and removes the directory; again is a no-op.
    void stop();

    const std::filesystem::path& program() const { return program_; }
    // Empty once stopped.
    const std::filesystem::path& directory() const { return directory_; }
    pid_t processGroup() const { return process_ ? process_->processGroup() : -1; }

private:
    bool startOnce(const Start& start, std::string& failure);

    std::string name_;
    std::filesystem::path program_;
    std::filesystem::path directory_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tervane::testing
