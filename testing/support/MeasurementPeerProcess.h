#pragma once

// measurement-peer as a child process of its own, for tests whose binary links the speed-test
// library: that library holds its own copy of the protocol's generated code, which must not meet
// a second one in the same process. The peer's ports come back through its port file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

namespace tervane::testing {

class MeasurementPeerProcess {
public:
    // `program` is the peer's path; `arguments` come after its port file.
    MeasurementPeerProcess(const std::string& program, std::vector<std::string> arguments,
                           const std::string& tempPrefix = "measurement-peer-")
        : dir_(tempPrefix) {
        using namespace std::chrono_literals;
        const auto portFile = dir_.path() / "ports.json";
        std::vector<std::string> argv = {program, "--port-file", portFile.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process_ = std::make_unique<ChildProcess>(argv, dir_.path() / "peer.log");
        // Room for a loaded machine; a peer that ended (a port it could not have) is told at once.
        const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
        for (bool ended = false; !ended && std::chrono::steady_clock::now() < deadline;) {
            ended = !process_->running();
            std::ifstream in(portFile);
            std::string line;
            if (std::getline(in, line) && !line.empty()) {
                const auto ports = nlohmann::json::parse(line, nullptr, false);
                if (ports.is_object()) {
                    tcp_ = ports.value("tcp", 0);
                    udp_ = ports.value("udp", 0);
                    return;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "measurement-peer did not start"
                      << (process_->running() ? "" : " (it ended with " + std::to_string(process_->exitStatus().value_or(-1)) + ")")
                      << ": " << readLog(dir_.path() / "peer.log");
    }
    ~MeasurementPeerProcess() { process_->stop(); }
    MeasurementPeerProcess(const MeasurementPeerProcess&) = delete;
    MeasurementPeerProcess& operator=(const MeasurementPeerProcess&) = delete;

    // Ends the peer at once (SIGKILL after no grace), as a server that dies mid-test.
    void kill() { process_->stop(std::chrono::milliseconds(0)); }

    std::uint16_t port() const { return tcp_; }
    std::uint16_t udpPort() const { return udp_; }
    // A folder of the peer's own, removed with it (for files handed to the peer).
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    static std::string readLog(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t tcp_ = 0;
    std::uint16_t udp_ = 0;
};

}  // namespace tervane::testing
