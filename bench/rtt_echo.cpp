// The least a round trip through two programs costs on this machine: a client and an echo
// server in two processes on loopback, each blocking in the system call that waits for the
// other, nothing else on the way. ping's echo is answered inside the kernel and wakes no second
// process; this one does, as the speed test's pings do, so the difference between its median
// and ping's is what no program can take off its round trips.
//
// usage: rtt_echo udp|tcp [COUNT] [INTERVAL_MS]
// prints: {"transport": "udp", "count": N, "median_ns": M}
//
// The server is a child process that the program ends itself (by its pid); every wait has a
// 1 s limit, so a lost datagram ends the run instead of hanging it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t pingSize = 32;

void set_limits(int fd) {
    const timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void no_delay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool read_all(int fd, char* data, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = recv(fd, data + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void serve(int fd, bool tcp) {
    char buffer[pingSize];
    if (tcp) {
        const int connection = accept(fd, nullptr, nullptr);
        if (connection < 0) {
            _exit(1);
        }
        set_limits(connection);
        no_delay(connection);
        while (read_all(connection, buffer, pingSize)) {
            if (send(connection, buffer, pingSize, MSG_NOSIGNAL) != static_cast<ssize_t>(pingSize)) {
                break;
            }
        }
        _exit(0);
    }
    // The parent ends this loop by its signal; without pings it waits no longer than its
    // parent lives.
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) {
            sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        } else if (getppid() == 1) {
            _exit(0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string transport = argc > 1 ? argv[1] : "";
    if (transport != "udp" && transport != "tcp") {
        std::fprintf(stderr, "usage: rtt_echo udp|tcp [COUNT] [INTERVAL_MS]\n");
        return 2;
    }
    const bool tcp = transport == "tcp";
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const int interval_ms = argc > 3 ? std::max(0, std::atoi(argv[3])) : 10;

    const int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
    const int server = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0 || (tcp && listen(server, 1) != 0)) {
        std::perror("rtt_echo: server socket");
        return 1;
    }
    set_limits(server);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("rtt_echo: fork");
        return 1;
    }
    if (child == 0) {
        serve(server, tcp);
    }
    close(server);

    int status = 0;
    const int client = socket(AF_INET, type, 0);
    set_limits(client);
    if (tcp) {
        no_delay(client);
    }
    std::vector<std::chrono::nanoseconds> trips;
    if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char ping[pingSize] = {};
        char pong[pingSize];
        trips.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
            ping[0] = static_cast<char>(i);
            const auto sent = Clock::now();
            if (send(client, ping, pingSize, MSG_NOSIGNAL) != static_cast<ssize_t>(pingSize)) {
                break;
            }
            if (!(tcp ? read_all(client, pong, pingSize) : recv(client, pong, pingSize, 0) == pingSize)) {
                break;
            }
            trips.push_back(Clock::now() - sent);
        }
    }
    close(client);
    kill(child, SIGTERM);
    waitpid(child, &status, 0);
    if (trips.size() != static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "rtt_echo: %zu of %d round trips completed\n", trips.size(), count);
        return 1;
    }
    std::sort(trips.begin(), trips.end());
    std::printf("{\"transport\": \"%s\", \"count\": %d, \"median_ns\": %lld}\n", transport.c_str(), count,
                static_cast<long long>(trips[trips.size() / 2].count()));
    return 0;
}
