#pragma once

// dnsmasq, started by a test as the name server of the DNS test: on
// 127.0.0.1 and a free port (never 53), with a configuration, hosts file and
// records the peer writes into a temporary directory of its own. It answers
// from those alone: no upstream servers (no-resolv), not the machine's hosts
// file (no-hosts), nothing outside the directory. A name under `domain` that
// it does not know is NXDOMAIN; a name outside is REFUSED.
//
// The process runs in a process group of its own (ChildProcess) and is the
// only one stopped; the directory is the only thing removed. A test checks
// unavailableReason() first and skips with that reason when dnsmasq is missing.
//
// Threads: one owner. Start-up takes a few tens of milliseconds; the
// constructor gives up after about five seconds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/ToolPeerProcess.h"

namespace tervane::testing {

class DnsmasqPeer {
public:
    struct HostRecord {
        std::string name;
        std::vector<std::string> addresses;  // IPv4 and IPv6, in the order given
        std::optional<unsigned> ttl;         // seconds; unset: Options::localTtl
    };
    struct CnameRecord {
        std::string alias;
        std::string target;  // a name of `hosts` (dnsmasq answers CNAMEs for its own names only)
    };
    struct MxRecord {
        std::string name;
        std::string target;
        unsigned preference = 10;
    };
    struct TxtRecord {
        std::string name;
        std::vector<std::string> texts;  // one character-string each
    };
    struct SrvRecord {
        std::string name;  // "_sip._tcp.qos.test"
        std::string target;
        std::uint16_t port = 0;
        unsigned priority = 0;
        unsigned weight = 0;
    };

    struct Options {
        std::string domain = "qos.test";
        std::vector<HostRecord> hosts;
        std::vector<CnameRecord> cnames;
        std::vector<MxRecord> mx;
        std::vector<TxtRecord> txt;
        std::vector<SrvRecord> srv;
        // Lines of its own hosts file ("192.0.2.20 file.qos.test").
        std::vector<std::string> hostsFileLines;
        unsigned localTtl = 300;
        // Empty: "dnsmasq" on PATH, /usr/sbin or /sbin.
        std::filesystem::path program;
    };

    // Throws std::runtime_error when dnsmasq is missing or does not come up
    // (with its log).
    explicit DnsmasqPeer(Options options);
    ~DnsmasqPeer();
    DnsmasqPeer(const DnsmasqPeer&) = delete;
    DnsmasqPeer& operator=(const DnsmasqPeer&) = delete;

    void stop();

    std::string address() const { return "127.0.0.1"; }
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:PORT", as c-ares takes a server with its port.
    std::string server() const;
    const std::filesystem::path& directory() const { return process_.directory(); }
    // Its log so far, every query included.
    std::string log() const;
    pid_t processGroup() const { return process_.processGroup(); }

    // Why no peer can be started (the program is missing), or nothing.
    static std::optional<std::string> unavailableReason(const std::filesystem::path& program = {});

    // One query over UDP in the plain wire form; the answer's RCODE and
    // number of answer records, or nothing when no answer came in time.
    struct QueryAnswer {
        int rcode = -1;
        int answers = 0;
    };
    static std::optional<QueryAnswer> query(std::uint16_t port, const std::string& name, std::uint16_t type,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

private:
    void writeFiles() const;

    Options options_;
    ToolPeerProcess process_;
    std::uint16_t port_ = 0;
};

// A UDP port on 127.0.0.1 that takes queries and never answers: the name
// server of a DNS test that runs into its time-out.
class SilentUdpServer {
public:
    SilentUdpServer();
    ~SilentUdpServer();
    SilentUdpServer(const SilentUdpServer&) = delete;
    SilentUdpServer& operator=(const SilentUdpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tervane::testing
