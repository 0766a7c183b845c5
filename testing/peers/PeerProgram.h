#pragma once

// The start-up that every standalone peer program (controller-peer, qos-peer,
// measurement-peer) shares: the options they all take (--listen, --port,
// --port-file, --tls --cert --key, --generate-tls, --record, --print), the
// stop signals, the TLS material, the record file and the port file.
//
// Order of use in a main: options() for the program's own options, parse(),
// blockStopSignals() before the server (and so any thread) exists, tls(),
// record(), then the server; once it listens writePortFile(), the line that
// says so, listening(); then waitForStop().
// Threads: the main thread only.
//
// With --background, parse() forks before any thread exists: the process that
// was started waits until the server's process calls listening() and then
// ends with 0, saying which process serves and how to stop it, or ends with
// the server's own exit status when it could not start (its reason already on
// standard error). A shell line that starts a peer so returns once clients can
// connect. The server's process holds nothing of its caller's by then: no
// descriptor it inherited beyond the standard three, standard input from
// /dev/null, and standard output and error there too unless they are files.

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform_command_line/CommandLine.h"
#include "peers/TestCertificates.h"

namespace tervane::testing {

class PeerProgram {
public:
    PeerProgram(std::string name, std::string usage);
    ~PeerProgram();

    command_line::Options& options() { return options_; }

    // Reads the command line (ends the process on --help, --version or a bad
    // command line) and checks that the TLS options fit together.
    void parse(int argc, char** argv);

    // A port number 0..65535, or a usage error naming the option.
    std::uint16_t port(const std::string& option, const std::string& text) const;
    // A decimal number up to `max`, or a usage error naming the option.
    unsigned long number(const std::string& option, const std::string& text, unsigned long max) const;
    [[noreturn]] void fail(const std::string& reason) const { options_.fail(reason); }
    // `path`, when it names a file the peer can read; else a usage error naming
    // the option and the reason (missing, unreadable, a folder, empty).
    const std::string& inputFile(const std::string& option, const std::string& path) const;
    // The first line of `path`: a key kept off the command line, or a usage error.
    std::string keyFromFile(const std::string& option, const std::string& path) const;

    const std::string& listenAddress() const { return listen_; }
    std::uint16_t portNumber() const { return port_; }
    bool printEvents() const { return print_; }

    // SIGINT and SIGTERM are left to waitForStop() (every thread started
    // later inherits the mask); a client hanging up mid-write ends nothing.
    void blockStopSignals();

    // The identity to serve TLS with (none without --tls or --generate-tls);
    // ends the process with status 1 when the certificates cannot be made.
    std::optional<TlsIdentity> tls();
    // The made certificates (with --generate-tls), for the trust hint.
    const TestCertificates* certificates() const { return certificates_.get(); }

    // The --record file opened for appending (closed without --record); ends
    // the process with status 1 when it cannot be written.
    std::ofstream& record();

    // Writes `line` to the --port-file, if one was named: before the program
    // says that it listens, so that whoever reads that line finds the file.
    void writePortFile(const std::string& line) const;
    // Once the server listens and has said so: with --background, lets the
    // starting process return.
    void listening();

    // Until SIGINT or SIGTERM.
    void waitForStop();

    // "NAME: what" on standard error; returns the exit status 1.
    int startFailed(const std::string& what) const;

private:
    // Forks; returns in the server's process only.
    void goToBackground();

    std::string name_;
    command_line::Options options_;
    std::string listen_ = "127.0.0.1";
    std::uint16_t port_ = 0;
    std::optional<std::string> portFile_, certFile_, keyFile_, generateTlsDir_, recordFile_;
    bool tls_ = false;
    bool print_ = false;
    bool signalsBlocked_ = false;
    bool background_ = false;
    // With --background, in the server's process: the pipe's end that tells
    // the starting process the server listens.
    int readyPipe_ = -1;
    std::unique_ptr<TestCertificates> certificates_;
    std::ofstream record_;
};

}  // namespace tervane::testing
