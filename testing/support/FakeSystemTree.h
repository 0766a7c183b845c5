#pragma once

// Test support: a small fake /proc and /sys tree that the system-information
// stand-ins read while it exists, and loopback traffic of a known size.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform_system/SystemRoots.h"
#include "TempDir.h"

namespace tervane::testing {

class FakeSystemTree {
public:
    // Four of the kernel's columns of one processor line; the rest stay 0.
    struct Ticks {
        uint64_t user = 0;
        uint64_t nice = 0;
        uint64_t system = 0;
        uint64_t idle = 0;
        uint64_t iowait = 0;
        uint64_t irq = 0;
        uint64_t softirq = 0;
        uint64_t steal = 0;
    };

    struct Route {
        std::string interfaceName;
        std::string destination = "00000000";
        std::string gateway = "0101A8C0";
        std::string flags = "0003";
        unsigned metric = 0;
        std::string mask = "00000000";
    };

    FakeSystemTree() {
        std::filesystem::create_directories(proc());
        std::filesystem::create_directories(netClass());
        platform::SystemRoots::setProcRoot(proc().string());
        platform::SystemRoots::setSysRoot((dir_.path() / "sys").string());
        platform::SystemRoots::setActiveInterfaceOverride(std::nullopt);
    }
    ~FakeSystemTree() { platform::SystemRoots::reset(); }
    FakeSystemTree(const FakeSystemTree&) = delete;
    FakeSystemTree& operator=(const FakeSystemTree&) = delete;

    std::filesystem::path proc() const { return dir_.path() / "proc"; }
    std::filesystem::path netClass() const { return dir_.path() / "sys" / "class" / "net"; }

    void writeStat(const std::vector<Ticks>& processors) {
        std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
        int n = 0;
        for (const auto& t : processors) {
            text += "cpu" + std::to_string(n++) + " " + std::to_string(t.user) + " " + std::to_string(t.nice) + " " +
                    std::to_string(t.system) + " " + std::to_string(t.idle) + " " + std::to_string(t.iowait) + " " +
                    std::to_string(t.irq) + " " + std::to_string(t.softirq) + " " + std::to_string(t.steal) +
                    " 0 0\n";
        }
        text += "intr 12345 0 0\nctxt 999\nbtime 1700000000\n";
        write(proc() / "stat", text);
    }

    void writeMeminfo(std::optional<uint64_t> totalKb, std::optional<uint64_t> availableKb) {
        std::string text;
        if (totalKb) text += "MemTotal:       " + std::to_string(*totalKb) + " kB\n";
        text += "MemFree:          123456 kB\n";
        if (availableKb) text += "MemAvailable:   " + std::to_string(*availableKb) + " kB\n";
        text += "Buffers:           1000 kB\n";
        write(proc() / "meminfo", text);
    }

    void writeRoutes(const std::vector<Route>& routes) {
        std::filesystem::create_directories(proc() / "net");
        std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
        for (const auto& r : routes) {
            text += r.interfaceName + "\t" + r.destination + "\t" + r.gateway + "\t" + r.flags + "\t0\t0\t" +
                    std::to_string(r.metric) + "\t" + r.mask + "\t0\t0\t0\n";
        }
        write(proc() / "net" / "route", text);
    }

    // An interface directory with link type and counters; `uevent` is written
    // as it stands (e.g. "DEVTYPE=wlan\nINTERFACE=wlan0\n").
    std::filesystem::path addInterface(const std::string& name, unsigned linkType = 1, const std::string& uevent = "",
                                       uint64_t rx = 0, uint64_t tx = 0) {
        auto base = netClass() / name;
        std::filesystem::create_directories(base / "statistics");
        write(base / "type", std::to_string(linkType) + "\n");
        write(base / "uevent", uevent.empty() ? "INTERFACE=" + name + "\nIFINDEX=2\n" : uevent);
        setCounters(name, rx, tx);
        return base;
    }

    void setCounters(const std::string& name, uint64_t rx, uint64_t tx) {
        write(netClass() / name / "statistics" / "rx_bytes", std::to_string(rx) + "\n");
        write(netClass() / name / "statistics" / "tx_bytes", std::to_string(tx) + "\n");
    }

    static void write(const std::filesystem::path& path, const std::string& text) {
        // write-then-rename, so a sampler reading at the same time sees the old or the new file
        auto temporary = path;
        temporary += ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("cannot write " + temporary.string());
            out << text;
        }
        std::filesystem::rename(temporary, path);
    }

private:
    TempDir dir_;
};

// Sends `bytes` from one end of a loopback TCP connection to the other and
// returns how many arrived. Every step has a deadline of a few seconds.
inline uint64_t pushLoopbackTraffic(uint64_t bytes) {
    auto fail = [](const char* step) { throw std::runtime_error(std::string("loopback traffic: ") + step); };
    timeval deadline{5, 0};

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        fail("listen");
    }
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);

    uint64_t received = 0;
    std::thread reader([&] {
        int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            received += static_cast<uint64_t>(n);
        }
        ::close(peer);
    });

    int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    bool connected = sender >= 0 && ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected) {
        ::setsockopt(sender, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
        std::vector<char> chunk(64 * 1024, 'x');
        uint64_t sent = 0;
        while (sent < bytes) {
            size_t part = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
            ssize_t n = ::send(sender, chunk.data(), part, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
        }
        ::shutdown(sender, SHUT_WR);
    }
    reader.join();
    if (sender >= 0) ::close(sender);
    ::close(listener);
    if (!connected) fail("connect");
    return received;
}

}  // namespace tervane::testing
