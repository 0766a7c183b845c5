// port-claim: loopback ports for a script, drawn and claimed by the code the C++ tests draw and
// claim theirs with (support/FreePort.h), so that a script running beside the tests (the demo
// under ctest) and the tests are never handed the same port. The claim lasts while this program
// runs: it holds the ports until its parent (the script) ends or it is told to stop.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform_command_line/CommandLine.h"
#include "support/FreePort.h"

namespace {

constexpr const char* usage = R"(usage: port-claim [options]

Draws free loopback ports below the system's range of ephemeral ports, the way the tests draw
theirs, and claims them: no test of the suite and no other port-claim is handed one of them
while this program runs. Prints them on one line, separated by spaces (the TCP ones first, then
the UDP ones, then the ones free for both), and holds them until its parent process ends or
it gets SIGTERM, SIGINT or SIGHUP (exit status 0). A script starts it in the background, its
output into a file, and reads the ports from there:

  port-claim --tcp-ports 2 --udp-ports 1 > ports &
  ... wait for the line in ports ...
  read -r tcp1 tcp2 udp < ports

options:
  --tcp-ports N            N ports free for TCP
  --udp-ports N            N ports free for UDP
  --tcp-and-udp-ports N    N ports free for both (a DNS server listens on both)
  --version                the program's version
  --help                   this text
)";

unsigned count(const std::string& option, const std::string& value) {
    if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(value) > 100) {
        throw tervane::command_line::UsageError(option + " takes a number from 0 to 100, not '" + value + "'");
    }
    return static_cast<unsigned>(std::stoul(value));
}

}  // namespace

int main(int argc, char** argv) {
    unsigned tcp = 0;
    unsigned udp = 0;
    unsigned both = 0;
    tervane::command_line::Options options("port-claim", usage);
    options.value("tcp-ports", [&](const std::string& v) { tcp = count("--tcp-ports", v); })
        .value("udp-ports", [&](const std::string& v) { udp = count("--udp-ports", v); })
        .value("tcp-and-udp-ports", [&](const std::string& v) { both = count("--tcp-and-udp-ports", v); })
        .eachOnce();
    options.parse(argc, argv);
    if (tcp + udp + both == 0) {
        options.fail("no port asked for: give --tcp-ports, --udp-ports or --tcp-and-udp-ports");
    }

    // Blocked before the parent is looked at: a parent that ends from here on sends SIGTERM,
    // which sigwait() takes below.
    sigset_t stop;
    sigemptyset(&stop);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stop, signal);
    }
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
        return 0;
    }

    std::string line;
    try {
        const auto draw = [&line](unsigned n, const auto& one) {
            for (unsigned i = 0; i < n; ++i) {
                line += (line.empty() ? "" : " ") + std::to_string(one());
            }
        };
        draw(tcp, [] { return tervane::testing::freeLoopbackPortBelowEphemeralRange(SOCK_STREAM); });
        draw(udp, [] { return tervane::testing::freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM); });
        draw(both, [] { return tervane::testing::freeLoopbackPortForTcpAndUdp(); });
    } catch (const std::exception& e) {
        std::cerr << "port-claim: " << e.what() << "\n";
        return 1;
    }
    // One write, so that a reader that sees any of the line sees all of it.
    line += "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::cerr << "port-claim: cannot write the ports\n";
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
