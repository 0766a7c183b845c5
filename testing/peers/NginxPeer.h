#pragma once

// nginx, started by a test as the web server of the HTTP proxy test: on
// 127.0.0.1 and free ports, serving files the test names from a temporary
// directory of its own, with its configuration, logs and scratch folders in
// the same directory. Static files answer byte ranges (206); everything under
// /slow/ is sent at `slowBytesPerSecond`; /status/500 answers 500; a missing
// file 404. With `tls`, the same files over HTTPS on a second port, with a
// certificate of the test CA (TestCertificates).
//
// It runs as one process (no master, no workers, no daemon) in a process
// group of its own (ChildProcess), the only one stopped; the directory is the
// only thing removed. A test checks unavailableReason() first and skips with
// that reason when nginx is missing.
//
// Threads: one owner. The constructor gives up after about five seconds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/TestCertificates.h"
#include "peers/ToolPeerProcess.h"

namespace tervane::testing {

class NginxPeer {
public:
    // "file.bin": 1000 bytes 0, 1, 2, ... 255, 0, ...; "empty": no bytes;
    // "hello.txt": "hello\n"; "slow/file.bin": 8192 bytes, sent slowly.
    static std::map<std::string, std::string> standardFiles();

    struct Options {
        // Path below the document root ("file.bin", "slow/big.bin") -> content.
        std::map<std::string, std::string> files = standardFiles();
        std::optional<TlsIdentity> tls;
        std::size_t slowBytesPerSecond = 1024;
        // Empty: "nginx" on PATH, /usr/sbin or /sbin.
        std::filesystem::path program;
    };

    // Throws std::runtime_error when nginx is missing or does not come up (with its log).
    explicit NginxPeer(Options options);
    NginxPeer();
    ~NginxPeer();
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    void stop();

    std::uint16_t port() const { return port_; }
    std::uint16_t tlsPort() const { return tlsPort_; }  // 0 without TLS
    // "http://127.0.0.1:PORT/<path>" and "https://localhost:TLSPORT/<path>" (path without its leading "/").
    std::string url(const std::string& path) const;
    std::string tlsUrl(const std::string& path) const;
    const std::filesystem::path& directory() const { return process_.directory(); }
    // One line per request served so far.
    std::vector<std::string> accessLog() const;
    std::string errorLog() const;
    pid_t processGroup() const { return process_.processGroup(); }

    static std::optional<std::string> unavailableReason(const std::filesystem::path& program = {});

private:
    void writeFiles() const;

    Options options_;
    ToolPeerProcess process_;
    std::uint16_t port_ = 0;
    std::uint16_t tlsPort_ = 0;
};

}  // namespace tervane::testing
