// A delay line between two network interfaces for the shaped-link bench, since this kernel has
// no netem: every frame that arrives on one interface is sent out of the other DELAY_MS later.
// It runs in a namespace of its own between the client's and the server's (which share one
// subnet), so the delay is seen end to end, by TCP's acknowledgements too; tc tbf on the same
// interfaces sets the rate.
//
// usage: delay_relay IFACE_A IFACE_B DELAY_MS
//
// Frames keep their offload state across the relay (PACKET_VNET_HDR): a TCP segment larger than
// the MTU stays one frame and its checksum is left to the kernel, as on a plain veth pair. It
// runs until SIGINT or SIGTERM. A frame the outgoing queue refuses (tbf full) is dropped, as a
// router drops it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

namespace {

using Clock = std::chrono::steady_clock;

// A frame with its virtio header, and the largest one the kernel hands over (64 KiB of
// segmentation-offload data plus headers).
constexpr std::size_t maxFrame = 128 * 1024;
// Bounds of what is held per direction (500 Mbit/s for 10 ms is 625 kB, 413 full-size frames).
constexpr std::size_t maxHeldBytes = 64 * 1024 * 1024;
constexpr std::size_t maxHeldFrames = 4096;

volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

struct Held {
    Clock::time_point due;
    std::vector<char> frame;  // maxFrame bytes, `size` of them in use
    std::size_t size = 0;
};

// Frame buffers are reused: a fresh 64 KiB buffer per frame costs page faults that cap the rate.
std::vector<std::vector<char>> spare;

std::vector<char> take_buffer() {
    if (spare.empty()) return std::vector<char>(maxFrame);
    std::vector<char> buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
}

struct Side {
    std::string name;
    int fd = -1;
    std::deque<Held> outgoing;  // frames from the other side, to be sent here
    std::size_t held_bytes = 0;
    unsigned long sent = 0, dropped = 0, largest = 0;
};

int open_side(const std::string& name) {
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        std::perror("delay_relay: socket");
        std::exit(1);
    }
    const int on = 1;
    // Our own sends on this interface are not frames to relay back.
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0) {
        std::perror("delay_relay: setsockopt");
        std::exit(1);
    }
    const int buffer = 32 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    if (address.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "delay_relay: cannot bind to %s: %s\n", name.c_str(), std::strerror(errno));
        std::exit(1);
    }
    packet_mreq promiscuous{};
    promiscuous.mr_ifindex = address.sll_ifindex;
    promiscuous.mr_type = PACKET_MR_PROMISC;
    setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous);
    return fd;
}

// Reads every frame waiting on `from` into the queue of `to`.
void take_frames(Side& from, Side& to, Clock::duration delay) {
    for (;;) {
        std::vector<char> buffer = take_buffer();
        const ssize_t n = recv(from.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                std::fprintf(stderr, "delay_relay: receive on %s: %s\n", from.name.c_str(), std::strerror(errno));
            }
            spare.push_back(std::move(buffer));
            return;
        }
        if (to.held_bytes + static_cast<std::size_t>(n) > maxHeldBytes || to.outgoing.size() >= maxHeldFrames) {
            ++to.dropped;  // more than the line holds: lost, as on a full link
            spare.push_back(std::move(buffer));
            continue;
        }
        if (static_cast<unsigned long>(n) > to.largest) to.largest = static_cast<unsigned long>(n);
        to.outgoing.push_back(Held{Clock::now() + delay, std::move(buffer), static_cast<std::size_t>(n)});
        to.held_bytes += static_cast<std::size_t>(n);
    }
}

// Sends the frames that are due; the time until the next one is due, if any.
bool send_due(Side& side, Clock::time_point now, Clock::time_point& next) {
    while (!side.outgoing.empty()) {
        Held& head = side.outgoing.front();
        if (head.due > now) {
            if (head.due < next) next = head.due;
            return true;
        }
        if (send(side.fd, head.frame.data(), head.size, MSG_DONTWAIT) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return false;  // the socket's buffer is full: wait until it can take more
            }
            ++side.dropped;
        } else {
            ++side.sent;
        }
        // Sent, or refused by the queue (ENOBUFS): either way it leaves the line.
        side.held_bytes -= head.size;
        spare.push_back(std::move(head.frame));
        side.outgoing.pop_front();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: delay_relay IFACE_A IFACE_B DELAY_MS\n");
        return 2;
    }
    const auto delay = std::chrono::microseconds(static_cast<long>(std::atof(argv[3]) * 1000.0));
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Side sides[2];
    sides[0].name = argv[1];
    sides[1].name = argv[2];
    for (Side& side : sides) side.fd = open_side(side.name);
    std::printf("relaying %s <-> %s, %s ms each way\n", argv[1], argv[2], argv[3]);
    std::fflush(stdout);

    while (!stopping) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        pollfd fds[2];
        for (int i = 0; i < 2; ++i) {
            const bool can_send = send_due(sides[i], now, next);
            fds[i].fd = sides[i].fd;
            fds[i].events = static_cast<short>(POLLIN | (can_send ? 0 : POLLOUT));
        }
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now());
        timespec timeout{};
        if (wait.count() > 0) {
            timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
            timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
        }
        if (ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) {
            std::perror("delay_relay: ppoll");
            return 1;
        }
        if (fds[0].revents & POLLIN) take_frames(sides[0], sides[1], delay);
        if (fds[1].revents & POLLIN) take_frames(sides[1], sides[0], delay);
    }
    for (Side& side : sides) {
        std::printf("out of %s: %lu frames sent, %lu dropped, largest %lu bytes\n", side.name.c_str(), side.sent,
                    side.dropped, side.largest);
        close(side.fd);
    }
    return 0;
}
