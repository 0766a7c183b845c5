// The delay relay between two network namespaces of the test's own: TCP bytes (offloaded
// segments larger than the MTU among them) and UDP datagrams arrive intact, both ways. Needs
// root and `ip netns`; skipped otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* clientIp = "127.78.0.1";
constexpr const char* serverIp = "127.78.0.2";
constexpr int port = 7001;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Client, middle and server namespaces; the middle one runs the relay.
class DelayRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        const std::string tag = std::to_string(getpid());
        client_ = "zrc" + tag, middle_ = "zrm" + tag, server_ = "zrs" + tag;
        for (const auto& ns : {client_, middle_, server_}) {
            if (!sh("ip netns add " + ns)) GTEST_SKIP() << "cannot make network namespaces";
            made_.push_back(ns);
        }
        const std::string ci = "rc" + tag, si = "rs" + tag;
        mc_ = "rmc" + tag, ms_ = "rms" + tag;
        ASSERT_TRUE(sh("ip link add " + ci + " netns " + client_ + " type veth peer name " + mc_ + " netns " + middle_));
        ASSERT_TRUE(sh("ip link add " + si + " netns " + server_ + " type veth peer name " + ms_ + " netns " + middle_));
        for (const auto& ns : {client_, middle_, server_}) {
            ASSERT_TRUE(sh("ip netns exec " + ns +
                           " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv4.conf.all.route_localnet=1"));
        }
        for (const auto& [ns, dev, ip] : {std::tuple{client_, ci, clientIp}, std::tuple{server_, si, serverIp}}) {
            ASSERT_TRUE(sh("ip -n " + ns + " addr add " + ip + "/24 dev " + dev));
            ASSERT_TRUE(sh("ip -n " + ns + " link set " + dev + " up"));
            ASSERT_TRUE(sh("ip netns exec " + ns + " sysctl -qw net.ipv4.conf." + dev + ".route_localnet=1"));
        }
        ASSERT_TRUE(sh("ip -n " + middle_ + " link set " + mc_ + " up"));
        ASSERT_TRUE(sh("ip -n " + middle_ + " link set " + ms_ + " up"));
        relay_ = fork();
        if (relay_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execlp("ip", "ip", "netns", "exec", middle_.c_str(), DELAY_RELAY, mc_.c_str(), ms_.c_str(), "2", nullptr);
            _exit(127);
        }
    }

    void TearDown() override {
        if (relay_ > 0) {
            kill(relay_, SIGTERM);
            int status = 0;
            waitpid(relay_, &status, 0);
        }
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
    }

    // Runs `body` in a child process inside namespace `ns`; its exit code.
    template <typename Body>
    pid_t in_namespace(const std::string& ns, Body body) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(30);  // bounded whatever happens to the frames
            const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(90);
            _exit(body());
        }
        return pid;
    }

    static int exit_code(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string client_, middle_, server_, mc_, ms_;
    std::vector<std::string> made_;
    pid_t relay_ = -1;
};

sockaddr_in address(const char* ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

void with_timeout(int fd) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Echoes one TCP connection and then one run of UDP datagrams (until an empty one).
int echo_server() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in self = address(serverIp);
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    with_timeout(udp);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 || listen(listener, 1) != 0 ||
        bind(udp, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
        return 10;
    }
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return 11;
    with_timeout(conn);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = read(conn, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0 || write(conn, buffer.data(), static_cast<std::size_t>(n)) != n) return 12;
    }
    close(conn);
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(udp, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return 13;
        sendto(udp, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        if (n == 0) return 0;
    }
}

int echo_client() {
    std::vector<char> sent(8 << 20);
    std::mt19937 random(28);
    for (char& c : sent) c = static_cast<char>(random());
    const sockaddr_in server = address(serverIp);
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {  // the server may not listen yet
        fd = socket(AF_INET, SOCK_STREAM, 0);
        with_timeout(fd);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) break;
        close(fd);
        fd = -1;
        usleep(50000);
    }
    if (fd < 0) return 20;
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < sent.size()) {
            const ssize_t n = write(fd, sent.data() + at, sent.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
    });
    std::vector<char> back;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        back.insert(back.end(), buffer.data(), buffer.data() + n);
    }
    writer.join();
    close(fd);
    if (back != sent) return 21;
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (std::size_t size : {1u, 100u, 1400u, 0u}) {
        std::vector<char> datagram(sent.begin(), sent.begin() + static_cast<long>(size));
        ssize_t n = -1;
        for (int attempt = 0; attempt < 3 && n < 0; ++attempt) {  // a lost datagram is sent again
            if (sendto(udp, datagram.data(), size, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
                return 22;
            }
            n = recv(udp, buffer.data(), buffer.size(), 0);
        }
        if (n != static_cast<ssize_t>(size) || !std::equal(datagram.begin(), datagram.end(), buffer.begin())) {
            return 23;
        }
    }
    return 0;
}

TEST_F(DelayRelayTest, TcpBytesAndUdpDatagramsArriveIntact) {
    const pid_t server = in_namespace(server_, echo_server);
    const pid_t client = in_namespace(client_, echo_client);
    EXPECT_EQ(exit_code(client), 0) << "20+: connect, compare, UDP (see echo_client)";
    EXPECT_EQ(exit_code(server), 0) << "10+: bind, accept, echo (see echo_server)";
}

}  // namespace
