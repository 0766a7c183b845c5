// The one allocator of the ports that tests and scripts pick (support/FreePort.h) and port-claim,
// which hands its ports to scripts: a port drawn is claimed for as long as whoever drew it runs,
// and no other process of the suite is handed it meanwhile.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peers/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace {

using tervane::testing::ChildProcess;
using tervane::testing::eventually;
using tervane::testing::freeLoopbackPortBelowEphemeralRange;
using tervane::testing::TempDir;
using tervane::testing::detail::bindLoopback;
using tervane::testing::detail::claimForThisProcess;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int ephemeralLow() {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    return low;
}

std::vector<std::uint16_t> portsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::uint16_t> ports;
    for (unsigned port = 0; in >> port;) ports.push_back(static_cast<std::uint16_t>(port));
    return ports;
}

// A binary run as a whole draws many ports over a long time: the first ones stay claimed too.
TEST(FreePort, EveryPortDrawnStaysClaimedUntilTheProcessEnds) {
    std::vector<std::uint16_t> drawn;
    for (int i = 0; i < 150; ++i) {
        drawn.push_back(freeLoopbackPortBelowEphemeralRange(i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM));
    }
    drawn.push_back(tervane::testing::freeLoopbackPortForTcpAndUdp());
    EXPECT_EQ(std::set<std::uint16_t>(drawn.begin(), drawn.end()).size(), drawn.size()) << "a port handed out twice";
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        SCOPED_TRACE("port " + std::to_string(i) + ": " + std::to_string(drawn[i]));
        EXPECT_GE(drawn[i], 20000);
        EXPECT_LT(drawn[i], ephemeralLow());
        EXPECT_FALSE(claimForThisProcess(drawn[i])) << "its claim was given up";
    }
}

class PortClaim : public ::testing::Test {
protected:
    TempDir dir_{"port-claim-test-"};

    // Starts port-claim with `arguments`; its output line once written.
    std::string start(std::unique_ptr<ChildProcess>& program, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {PORT_CLAIM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        program = std::make_unique<ChildProcess>(argv, dir_ / "output");
        std::string line;
        EXPECT_TRUE(eventually([&] {
            line = readFile(dir_ / "output");
            return !line.empty() && line.back() == '\n';
        })) << "no line from port-claim: " << line;
        return line;
    }
};

TEST_F(PortClaim, PrintsThePortsAskedForAndHoldsTheirClaimsUntilItIsStopped) {
    std::unique_ptr<ChildProcess> program;
    const auto line = start(program, {"--tcp-ports", "3", "--udp-ports", "2", "--tcp-and-udp-ports", "1"});
    const auto ports = portsOf(line);
    ASSERT_EQ(ports.size(), 6u) << line;
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 6u) << line;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(ports[i]);
        EXPECT_GE(ports[i], 20000);
        EXPECT_LT(ports[i], ephemeralLow());
        // Free for what it was drawn for, and claimed by port-claim, not by this process.
        if (i < 3 || i == 5) {
            EXPECT_EQ(bindLoopback(SOCK_STREAM, ports[i]), ports[i]);
        }
        if (i >= 3) {
            EXPECT_EQ(bindLoopback(SOCK_DGRAM, ports[i]), ports[i]);
        }
        EXPECT_FALSE(claimForThisProcess(ports[i])) << "another process could be handed it";
    }
    EXPECT_TRUE(program->running()) << "the claims end with the program";

    program->stop();
    EXPECT_EQ(program->exitStatus(), 0);
    for (const auto port : ports) {
        EXPECT_TRUE(claimForThisProcess(port)) << port << " still claimed after port-claim ended";
    }
}

// A script that ends (or is killed) without stopping it leaves no claim behind.
TEST_F(PortClaim, EndsWithTheProcessThatStartedIt) {
    const auto portFile = dir_ / "ports";
    std::unique_ptr<ChildProcess> script;
    {
        const std::string shell = std::string("\"$0\" --tcp-ports 1 > \"$1\" & while [ ! -s \"$1\" ]; do sleep 0.01; done");
        script = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", shell, PORT_CLAIM, portFile.string()},
                                                dir_ / "script.log");
    }
    ASSERT_TRUE(eventually([&] { return !script->running(); })) << readFile(dir_ / "script.log");
    const auto ports = portsOf(readFile(portFile));
    ASSERT_EQ(ports.size(), 1u) << readFile(dir_ / "script.log");
    EXPECT_TRUE(eventually([&] { return claimForThisProcess(ports[0]); })) << "port-claim outlived its parent";
}

TEST_F(PortClaim, RefusesACommandLineThatAsksForNoPortOrForTooMany) {
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    const Case cases[] = {
        {{}, "no port asked for: give --tcp-ports, --udp-ports or --tcp-and-udp-ports"},
        {{"--tcp-ports", "0"}, "no port asked for: give --tcp-ports, --udp-ports or --tcp-and-udp-ports"},
        {{"--udp-ports", "x"}, "--udp-ports takes a number from 0 to 100, not 'x'"},
        {{"--tcp-and-udp-ports=101"}, "--tcp-and-udp-ports takes a number from 0 to 100, not '101'"},
        {{"--tcp-ports", "-1"}, "--tcp-ports takes a number from 0 to 100, not '-1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::filesystem::remove(dir_ / "output");
        std::vector<std::string> argv = {PORT_CLAIM};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess program(argv, dir_ / "output");
        ASSERT_TRUE(eventually([&] { return !program.running(); }));
        EXPECT_EQ(program.exitStatus(), 2);
        EXPECT_EQ(readFile(dir_ / "output"),
                  "port-claim: " + c.reason + "\nTry 'port-claim --help' for more information.\n");
    }
}

}  // namespace
