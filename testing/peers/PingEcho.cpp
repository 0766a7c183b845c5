#include "PingEcho.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tervane::testing::peer {

namespace {

constexpr std::uint8_t flagLast = 0xFF;

bool retry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

void setLimits(int socket, const timeval& limit) {
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

PingEcho::PingEcho(int socket, std::size_t payload, const std::atomic<bool>& halted, std::atomic<int>& running) {
    if (pipe(finished_) != 0) {
        finished_[0] = finished_[1] = -1;
        outcome_.error = std::error_code(errno, std::system_category());
        return;
    }
    running.fetch_add(1);
    thread_ = std::thread([this, socket, payload, &halted, &running] { run(socket, payload, halted, running); });
}

PingEcho::~PingEcho() {
    finish();
    for (int fd : finished_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

const PingEcho::Outcome& PingEcho::finish() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return outcome_;
}

void PingEcho::run(int socket, std::size_t payload, const std::atomic<bool>& halted, std::atomic<int>& running) {
    const int mode = fcntl(socket, F_GETFL);
    fcntl(socket, F_SETFL, mode & ~O_NONBLOCK);
    setLimits(socket, timeval{0, 50000});
    std::vector<std::uint8_t> chunk(payload + 1);
    Outcome& out = outcome_;
    for (bool last = false; !last && !out.error && !out.halted;) {
        for (std::size_t got = 0; got < chunk.size() && !out.error && !out.halted;) {
            const ssize_t n = recv(socket, chunk.data() + got, chunk.size() - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                out.received += static_cast<std::uint64_t>(n);
            } else if (n == 0) {
                out.end_of_stream = true;
                out.error = std::make_error_code(std::errc::connection_aborted);
            } else if (!retry(errno)) {
                out.error = std::error_code(errno, std::system_category());
            }
            out.halted = halted.load();
        }
        if (out.error || out.halted) {
            break;
        }
        ++out.pings;
        for (std::size_t sent = 0; sent < chunk.size() && !out.error && !out.halted;) {
            const ssize_t n = send(socket, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && !retry(errno)) {
                out.error = std::error_code(errno, std::system_category());
                out.in_write = true;
            }
            out.halted = halted.load();
        }
        last = chunk.back() == flagLast;
    }
    setLimits(socket, timeval{0, 0});
    fcntl(socket, F_SETFL, mode);
    const char done = 1;
    (void)!write(finished_[1], &done, 1);
    running.fetch_sub(1);
}

}  // namespace tervane::testing::peer
