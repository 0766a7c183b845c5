#include "peers/ToolPeerProcess.h"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "peers/PeerFiles.h"
#include "support/TimeFactor.h"

namespace tervane::testing {

std::optional<std::string> ToolPeerProcess::unavailableReason(const std::string& name,
                                                              const std::filesystem::path& program) {
    const std::string wanted = program.empty() ? name : program.string();
    if (!ChildProcess::findProgram(wanted)) {
        return name + " is not installed (no " + wanted + " on PATH, /usr/sbin or /sbin; scripts/install-deps installs it)";
    }
    return std::nullopt;
}

ToolPeerProcess::ToolPeerProcess(const std::string& name, const std::filesystem::path& program) : name_(name) {
    if (const auto reason = unavailableReason(name, program)) {
        throw std::runtime_error(*reason);
    }
    program_ = *ChildProcess::findProgram(program.empty() ? name : program.string());
    directory_ = peer_files::makeDirectory("vyl-" + name + "-");
}

ToolPeerProcess::~ToolPeerProcess() { stop(); }

void ToolPeerProcess::start(const Start& start) {
    try {
        std::string failure;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (startOnce(start, failure)) {
                return;
            }
        }
        throw std::runtime_error(name_ + " did not come up: " + failure);
    } catch (...) {
        stop();
        throw;
    }
}

bool ToolPeerProcess::startOnce(const Start& start, std::string& failure) {
    std::vector<std::string> command{program_.string()};
    for (auto& argument : start.prepare()) {
        command.push_back(std::move(argument));
    }
    process_ = std::make_unique<ChildProcess>(std::move(command), directory_ / "output.log");
    // Room for a loaded machine to start the program in.
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
        if (start.ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    failure = peer_files::read(directory_ / "output.log") + start.logs();
    process_->stop();
    process_.reset();
    return false;
}

void ToolPeerProcess::stop() {
    if (process_) {
        process_->stop();
        process_.reset();
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        directory_.clear();
    }
}

}  // namespace tervane::testing
