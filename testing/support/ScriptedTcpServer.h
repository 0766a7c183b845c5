#pragma once

// Test support: a TCP server on 127.0.0.1 for one connection that plays a
// fixed script, for line-level behaviour a protocol peer cannot be made to
// show (odd line ends, a line cut off, an endless line, silence): it sends the
// script's bytes as soon as the client is in, then either half-closes or stays
// silent, and keeps everything the client sends until the client closes.
//
// Threads: one thread of its own; the members may be called from any thread.
// The destructor ends the connection and joins the thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/TimeFactor.h"

namespace tervane::testing {

class ScriptedTcpServer {
public:
    enum class After {
        StayOpen,   // send nothing more; the connection stays open
        HalfClose,  // no more bytes: the client reads the end of the stream
    };

    struct Script {
        std::string send;
        After after = After::StayOpen;
    };

    explicit ScriptedTcpServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0) {
            throw std::runtime_error("socket() failed");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener_);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedTcpServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    ScriptedTcpServer(const ScriptedTcpServer&) = delete;
    ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;

    std::uint16_t port() const { return port_; }

    // What the client sent, once it has closed its end or `bound` (room, so scaled) has passed.
    std::string received(std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, scaled(bound), [this] { return clientClosed_; });
        return received_;
    }

    // True once the client has sent at least `count` bytes; false after `bound` (room, so scaled).
    bool waitForBytes(std::size_t count, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, scaled(bound), [&] { return received_.size() >= count; });
    }

    bool accepted() const { return accepted_; }

private:
    // Polls in short steps so that the destructor is never kept waiting.
    bool waitReadable(int fd) {
        while (!stop_) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    void serve() {
        if (!waitReadable(listener_)) {
            return;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        accepted_ = true;
        std::size_t sent = 0;
        while (sent < script_.send.size()) {
            const auto n = ::send(fd, script_.send.data() + sent, script_.send.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (script_.after == After::HalfClose) {
            ::shutdown(fd, SHUT_WR);
        }
        char buffer[4096];
        while (waitReadable(fd)) {
            const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                clientClosed_ = true;
                changed_.notify_all();
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    bool clientClosed_ = false;
    std::thread thread_;
};

}  // namespace tervane::testing
