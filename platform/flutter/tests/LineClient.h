#pragma once

// Test support: the user interface's end of the channel socket, and a thread
// that plays the host's main thread.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform_foundation/MainQueue.h"
#include "support/TimeFactor.h"

namespace tervane::platform::flutter::testing {

class LineClient {
public:
    explicit LineClient(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect to " + path.string());
        }
    }
    ~LineClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    void send(const std::string& bytes) {
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            offset += static_cast<std::size_t>(n);
        }
    }
    void sendLine(const std::string& line) { send(line + "\n"); }

    // The next line, or nothing when none came within `bound` (room, so scaled) or the host hung up.
    std::optional<std::string> readLine(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + tervane::testing::scaled(bound);
        for (;;) {
            if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // True when the host closed the connection within `bound` (room, so scaled; lines still
    // unread are skipped).
    bool waitForHangUp(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + tervane::testing::scaled(bound);
        while (fill(deadline)) {
        }
        return closed_;
    }

    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (closed_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};

// Runs the queue on a thread of its own for the test's lifetime.
class MainThread {
public:
    explicit MainThread(foundation::MainQueue& queue) : queue_(queue), thread_([this] { queue_.run(); }) {}
    ~MainThread() {
        queue_.stop();
        thread_.join();
    }

private:
    foundation::MainQueue& queue_;
    std::thread thread_;
};

}  // namespace tervane::platform::flutter::testing
