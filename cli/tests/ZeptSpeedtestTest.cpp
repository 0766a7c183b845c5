// zept-speedtest run as its own process against the measurement peer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/MeasurementPeer.h"
#include "peers/TestCertificates.h"
#include "support/FakeProgram.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tervane::testing::ChildProcess;
using tervane::testing::MeasurementPeer;
using tervane::testing::readWholeFile;
using Transport = MeasurementPeer::Transport;
using Request = MeasurementPeer::Request;
using Fault = MeasurementPeer::Fault;

constexpr const char* secret = "cli-test-secret";

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class ZeptSpeedtest : public ::testing::Test {
protected:
    static tervane::testing::TestCertificates& certificates() {
        static tervane::testing::TestCertificates made;
        return made;
    }

    std::unique_ptr<MeasurementPeer> startPeer(Transport transport, bool refuseToken = false) {
        MeasurementPeer::Options options;
        options.transport = transport;
        options.chunkSize = 8192;
        options.secret = secret;
        options.knobs.refuseToken = refuseToken;
        if (transport == Transport::Tls || transport == Transport::Wss) {
            options.tls = certificates().server();
        }
        return std::make_unique<MeasurementPeer>(options);
    }

    std::vector<std::string> quickArgs(const MeasurementPeer& peer, const std::string& host = "127.0.0.1") {
        return {"--host", host, "--port", std::to_string(peer.port()), "--udp-port", std::to_string(peer.udpPort()),
                "--secret", secret, "--download-seconds", "1", "--upload-seconds", "1"};
    }

    // stdout and stderr apart; `whileRunning` gets the process once it runs. The program sees
    // no ZEPT_SECRET or ZEPT_TOKEN but those of `environment` ("NAME=VALUE").
    Outcome run(std::vector<std::string> args, const std::function<void(ChildProcess&)>& whileRunning = {},
                const std::vector<std::string>& environment = {}) {
        const auto err = dir_ / "err.txt";
        std::vector<std::string> argv = {"/bin/sh", "-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh", err.string(),
                                         "/usr/bin/env", "-u", "ZEPT_SECRET", "-u", "ZEPT_TOKEN"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(ZEPT_SPEEDTEST);
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child(argv, dir_ / "out.txt");
        if (whileRunning) {
            whileRunning(child);
        }
        Outcome outcome;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (child.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        child.stop();
        outcome.status = child.exitStatus().value_or(-1);
        outcome.out = readWholeFile(dir_ / "out.txt");
        outcome.err = readWholeFile(err);
        std::filesystem::remove(dir_ / "out.txt");
        return outcome;
    }

    tervane::testing::TempDir dir_{"zept-speedtest-"};
};

TEST_F(ZeptSpeedtest, OneMeasurementOverEveryTransport) {
    struct Case {
        const char* name;
        Transport transport;
        std::vector<std::string> flags;
    };
    const Case cases[] = {
        {"tcp", Transport::Tcp, {}},
        {"tls", Transport::Tls, {"--tls", "--ca", certificates().caFile()}},
        {"ws", Transport::Ws, {"--ws"}},
        {"wss", Transport::Wss, {"--ws", "--tls", "--ca", certificates().caFile()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = startPeer(c.transport);
        auto args = quickArgs(*peer, c.transport == Transport::Tcp || c.transport == Transport::Ws ? "127.0.0.1" : "localhost");
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto json = (dir_ / "result.json").string();
        args.insert(args.end(), {"--json", json});
        const auto outcome = run(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        for (const char* line : {"RTT TCP median: ", "RTT UDP median: ", "UDP loss:       0.0 %", "Download: ", "Upload: "}) {
            EXPECT_NE(outcome.out.find(line), std::string::npos) << line << " in " << outcome.out;
        }
        // Not a terminal: one progress line per record, the last at 100 %.
        EXPECT_NE(outcome.err.find("upload           100.0 %  total 100.0 %"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find('\r'), std::string::npos);
        const auto doc = nlohmann::json::parse(readWholeFile(json));
        for (const char* part : {"rtt_tcp", "rtt_udp", "dl", "ul"}) {
            EXPECT_TRUE(doc.contains(part)) << part;
        }
        EXPECT_EQ(doc["dl"]["raw_data"].size(), 4u);
    }
}

TEST_F(ZeptSpeedtest, TlsVerificationAndItsSwitch) {
    auto peer = startPeer(Transport::Tls);
    auto base = quickArgs(*peer, "localhost");
    base.insert(base.end(), {"--tls", "--no-download", "--no-upload", "--no-rtt-udp"});
    // Exit 1 with the check's reason, and no figures.
    const auto expectRefused = [this](const std::vector<std::string>& args, const std::string& reason) {
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("zept-speedtest: failed to establish TLS session: certificate verify failed: " + reason),
                  std::string::npos)
            << outcome.err;
        EXPECT_EQ(outcome.out, "");
    };
    {
        SCOPED_TRACE("a CA that did not sign the server's certificate");
        auto args = base;
        args.insert(args.end(), {"--ca", certificates().unrelatedCaFile()});
        expectRefused(args, "unable to get local issuer certificate");
    }
    {
        SCOPED_TRACE("a host name the certificate does not name");
        auto args = quickArgs(*peer, "127.0.0.2");
        args.insert(args.end(), {"--tls", "--no-download", "--no-upload", "--no-rtt-udp", "--ca", certificates().caFile()});
        EXPECT_EQ(run(args).status, 1);
    }
    {
        SCOPED_TRACE("a certificate for another host name: the check's reason");
        MeasurementPeer::Options options;
        options.transport = Transport::Tls;
        options.secret = secret;
        options.tls = certificates().wrongHost();
        MeasurementPeer wrongName(options);
        auto args = quickArgs(wrongName, "localhost");
        args.insert(args.end(), {"--tls", "--no-download", "--no-upload", "--no-rtt-udp", "--ca", certificates().caFile()});
        expectRefused(args, "hostname mismatch");
    }
    {
        SCOPED_TRACE("--insecure accepts it, with a warning");
        auto args = base;
        args.insert(args.end(), {"--ca", certificates().unrelatedCaFile(), "--insecure"});
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.err.find("warning: --insecure"), std::string::npos);
    }
}

TEST_F(ZeptSpeedtest, FailuresJsonOnStandardOutputAndInterrupt) {
    {
        SCOPED_TRACE("token refused: the server's description");
        auto peer = startPeer(Transport::Tcp, true);
        const auto outcome = run(quickArgs(*peer));
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("invalid token"), std::string::npos) << outcome.err;
    }
    auto peer = startPeer(Transport::Tcp);
    {
        SCOPED_TRACE("--json -: the document alone on standard output");
        auto args = quickArgs(*peer);
        args.insert(args.end(), {"--json", "-", "--no-download", "--no-upload"});
        const auto outcome = run(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const auto doc = nlohmann::json::parse(outcome.out);
        EXPECT_TRUE(doc.contains("rtt_udp"));
    }
    {
        SCOPED_TRACE("bad command lines");
        EXPECT_EQ(run({"--port", "1"}).status, 2);
        EXPECT_EQ(run({"--host", "x", "--port", "70000"}).status, 2);
        EXPECT_EQ(run({"--host", "x", "--frobnicate"}).status, 2);
        EXPECT_EQ(run({"--help"}).status, 0);
    }
    {
        SCOPED_TRACE("Ctrl-C stops the run soon");
        auto args = quickArgs(*peer);
        args[9] = "30";
        std::chrono::steady_clock::time_point interrupted;
        const auto outcome = run(args, [&](ChildProcess& child) {
            // Into the download test: past the pretest and both RTT phases.
            std::this_thread::sleep_for(3500ms);
            interrupted = std::chrono::steady_clock::now();
            ::kill(child.pid(), SIGINT);
        });
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 2s);
        EXPECT_EQ(outcome.status, 130);
        EXPECT_NE(outcome.err.find("zept-speedtest: interrupted (aborted on timeout or user request)"),
                  std::string::npos)
            << outcome.err;
    }
}

// The number of parallel connections per throughput test: the document holds one stream info
// and one series of samples per connection, and the summary names the numbers.
TEST_F(ZeptSpeedtest, ConnectionCountsReachTheTestsAndTheSummary) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::size_t download;
        std::size_t upload;
        std::string summary;
    };
    const Case cases[] = {
        {"--connections 1", {"--connections", "1"}, 1, 1, "Connections:    download 1 connection, upload 1 connection\n"},
        {"--connections 2", {"--connections", "2"}, 2, 2, "Connections:    download 2 connections, upload 2 connections\n"},
        {"one direction over both, in any order", {"--upload-connections=1", "--connections=3"}, 3, 1,
         "Connections:    download 3 connections, upload 1 connection\n"},
        {"the default", {}, 4, 4, "Connections:    download 4 connections, upload 4 connections\n"},
    };
    auto peer = startPeer(Transport::Tcp);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = quickArgs(*peer);
        const auto json = (dir_ / "connections.json").string();
        args.insert(args.end(), {"--no-rtt-tcp", "--no-rtt-udp", "--json", json});
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto outcome = run(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.out.find(c.summary), std::string::npos) << outcome.out;
        const auto doc = nlohmann::json::parse(readWholeFile(json));
        for (const auto& [part, count] : {std::pair{"dl", c.download}, std::pair{"ul", c.upload}}) {
            SCOPED_TRACE(part);
            EXPECT_EQ(doc[part]["connection_stream_info"].size(), count) << doc[part].dump();
            EXPECT_EQ(doc[part]["raw_data"].size(), count);
        }
    }
    {
        SCOPED_TRACE("no throughput test: no connection count");
        auto args = quickArgs(*peer);
        args.insert(args.end(), {"--no-download", "--no-upload", "--no-rtt-udp", "--connections", "2"});
        const auto outcome = run(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out.find("Connections:"), std::string::npos) << outcome.out;
    }
}

std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A command line that cannot run ends before anything is measured: exit 2, the reason and the
// usage text, and no connection to the server.
TEST_F(ZeptSpeedtest, BadCommandLinesExitTwoWithTheReasonAndTheUsage) {
    auto peer = startPeer(Transport::Tcp);
    const std::string port = std::to_string(peer->port());
    const auto secretFile = (dir_ / "secret").string();
    std::ofstream(secretFile) << secret << "\n";
    const auto emptyFile = (dir_ / "empty").string();
    std::ofstream{emptyFile};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
        std::vector<std::string> environment = {};
    };
    const std::vector<Case> cases = {
        {"no host", {"--port", port, "--secret", secret}, "--host is required"},
        {"port 0", {"--host", "127.0.0.1", "--port", "0", "--secret", secret},
         "--port needs a whole number from 1 to 65535, not '0'"},
        {"port above 16 bits", {"--host", "127.0.0.1", "--port=70000", "--secret", secret},
         "--port needs a whole number from 1 to 65535, not '70000'"},
        {"port with letters", {"--host", "127.0.0.1", "--port", "6142abc", "--secret", secret},
         "--port needs a whole number from 1 to 65535, not '6142abc'"},
        {"udp port -1", {"--host", "127.0.0.1", "--udp-port=-1", "--secret", secret},
         "--udp-port needs a whole number from 1 to 65535, not '-1'"},
        {"download 0 s", {"--host", "127.0.0.1", "--port", port, "--download-seconds", "0", "--secret", secret},
         "--download-seconds needs a whole number from 1 to 3600, not '0'"},
        {"upload -1 s", {"--host", "127.0.0.1", "--port", port, "--upload-seconds=-1", "--secret", secret},
         "--upload-seconds needs a whole number from 1 to 3600, not '-1'"},
        {"no connection", {"--host", "127.0.0.1", "--port", port, "--connections", "0", "--secret", secret},
         "--connections needs a whole number from 1 to 255, not '0'"},
        {"connections above 8 bits", {"--host", "127.0.0.1", "--port", port, "--connections=256", "--secret", secret},
         "--connections needs a whole number from 1 to 255, not '256'"},
        {"connections with letters", {"--host", "127.0.0.1", "--port", port, "--connections", "4x", "--secret", secret},
         "--connections needs a whole number from 1 to 255, not '4x'"},
        {"no download connection",
         {"--host", "127.0.0.1", "--port", port, "--connections", "2", "--download-connections=0", "--secret", secret},
         "--download-connections needs a whole number from 1 to 255, not '0'"},
        {"upload connections -1", {"--host", "127.0.0.1", "--port", port, "--upload-connections=-1", "--secret", secret},
         "--upload-connections needs a whole number from 1 to 255, not '-1'"},
        {"token and secret", {"--host", "127.0.0.1", "--port", port, "--token", "t", "--secret", secret},
         "--token and --secret exclude each other: give one credential"},
        {"secret and secret file", {"--host", "127.0.0.1", "--port", port, "--secret-file", secretFile, "--secret", secret},
         "--secret and --secret-file exclude each other"},
        {"both from the environment", {"--host", "127.0.0.1", "--port", port},
         "ZEPT_TOKEN and ZEPT_SECRET are both set", {"ZEPT_TOKEN=t", "ZEPT_SECRET=s"}},
        {"missing secret file", {"--host", "127.0.0.1", "--port", port, "--secret-file", (dir_ / "none").string()},
         "--secret-file: cannot read " + (dir_ / "none").string() + ": No such file or directory"},
        {"empty token file", {"--host", "127.0.0.1", "--port", port, "--token-file", emptyFile},
         "--token-file: " + emptyFile + " is empty"},
        {"json in a missing folder", {"--host", "127.0.0.1", "--port", port, "--secret", secret, "--json",
                                      (dir_ / "no-folder" / "result.json").string()},
         "--json: cannot write " + (dir_ / "no-folder" / "result.json").string() + ": No such file or directory"},
        {"unknown option", {"--host", "127.0.0.1", "--frobnicate"}, "unrecognised option '--frobnicate'"},
        {"an abbreviation is no option", {"--host", "127.0.0.1", "--secret", secret, "--down", "3"},
         "unrecognised option '--down'"},
        {"option without its value", {"--host"}, "the required argument for option '--host' is missing"},
        {"an option twice", {"--host", "127.0.0.1", "--secret", secret, "--tls", "--ca=x", "--tls"},
         "option '--tls' cannot be specified more than once"},
        {"a switch with a value", {"--host", "127.0.0.1", "--secret", secret, "--tls=yes"},
         "option '--tls' does not take any arguments"},
        {"a word that is no option", {"--host", "127.0.0.1", "--secret", secret, "stray"}, "too many positional options"},
        {"--insecure without --tls", {"--host", "127.0.0.1", "--secret", secret, "--insecure"}, "--insecure needs --tls"},
        {"every phase left out",
         {"--host", "127.0.0.1", "--secret", secret, "--no-rtt-tcp", "--no-rtt-udp", "--no-download", "--no-upload"},
         "every phase is left out: nothing to measure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.args, {}, c.environment);
        EXPECT_EQ(outcome.status, 2) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("zept-speedtest: " + c.message, 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find("usage: zept-speedtest --host HOST"), std::string::npos);
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_FALSE(peer->waitForRecord([](const nlohmann::json& r) { return r.value("event", "") == "connection"; },
                                     std::chrono::milliseconds(100)))
        << "nothing was measured";
}

// The run fails: exit 1 with the cause, and with --json - a JSON object with "error" on
// standard output all the same.
TEST_F(ZeptSpeedtest, FailuresNameTheirCauseAndStillGiveJson) {
    using Knobs = MeasurementPeer::Knobs;
    struct Case {
        const char* name;
        Transport transport;
        Knobs knobs;
        std::vector<std::string> flags;
        std::vector<std::string> messages;
        bool closedPort = false;
    };
    const auto refuseInit = [](std::string description) {
        Knobs knobs;
        knobs.faults.push_back({Request::Init, false, Fault::ErrorAnswer, std::move(description)});
        return knobs;
    };
    Knobs refuseEveryTest;
    for (Request request : {Request::DownlinkPretest, Request::RttTcp, Request::DownlinkTest, Request::UplinkPretest,
                            Request::UplinkTest}) {
        refuseEveryTest.faults.push_back({request, false, Fault::ErrorAnswer, "no tests today"});
    }
    refuseEveryTest.udpDropAll = true;
    const std::vector<Case> cases = {
        {"refused port", Transport::Tcp, {}, {}, {"zept-speedtest: failed to connect to server (127.0.0.1:", ": Connection refused)"}, true},
        {"--tls against a plain server", Transport::Tcp, {}, {"--tls"}, {"the server may not speak TLS"}},
        {"WebSocket against a plain server", Transport::Tcp, {}, {"--ws"},
         {"zept-speedtest: failed to establish WebSocket connection: "}},
        {"init refused without a description", Transport::Tcp, refuseInit(""), {},
         {"zept-speedtest: server answered Error without a description\n"}},
        {"init refused with escape sequences", Transport::Tcp, refuseInit("\x1b[2J\x1b[Hbusy\nDownload: 1000.0 Mbit/s"), {},
         {"zept-speedtest: \\x1B[2J\\x1B[Hbusy\\nDownload: 1000.0 Mbit/s\n"}},
        {"every test request refused", Transport::Tcp, refuseEveryTest, {},
         {"zept-speedtest: failed phases: ", "RTT TCP (", "RTT UDP (", "download (", "upload ("}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = startPeer(c.transport);
        peer->setKnobs(c.knobs);
        auto args = quickArgs(*peer);
        if (c.closedPort) {
            args[3] = std::to_string(closedPort());
        }
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"--json", "-"});
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        for (const auto& message : c.messages) {
            EXPECT_NE(outcome.err.find(message), std::string::npos) << message << " in " << outcome.err;
        }
        EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << "nothing from the server acts on the terminal";
        const auto doc = nlohmann::json::parse(outcome.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << outcome.out;
        ASSERT_TRUE(doc.contains("error")) << outcome.out;
        EXPECT_NE(outcome.err.find(doc["error"].get<std::string>()), std::string::npos) << doc["error"];
    }
}

// A run in which some phases gave figures and one did not: the figures, then exit 1 naming the
// failed phase; the document holds what was measured and the error.
TEST_F(ZeptSpeedtest, APhaseWithoutFiguresFailsTheRunAndKeepsTheOthers) {
    auto peer = startPeer(Transport::Tcp);
    MeasurementPeer::Knobs knobs;
    knobs.faults.push_back({Request::UplinkTest, false, Fault::ErrorAnswer, "uplink closed for repairs"});
    peer->setKnobs(knobs);
    auto args = quickArgs(*peer);
    const auto json = (dir_ / "partial.json").string();
    args.insert(args.end(), {"--no-rtt-udp", "--json", json});
    const auto outcome = run(args);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("zept-speedtest: failed phases: upload ("), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("download ("), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.out.find("Download: "), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("Upload: "), std::string::npos) << outcome.out;
    const auto doc = nlohmann::json::parse(readWholeFile(json));
    EXPECT_TRUE(doc.contains("dl"));
    EXPECT_TRUE(doc.contains("rtt_tcp"));
    EXPECT_FALSE(doc.contains("ul"));
    EXPECT_NE(doc.value("error", "").find("upload ("), std::string::npos) << doc.dump();
}

// Credentials from a file or the environment (not in the process list), options as
// --option=value, a summary that says what was measured, and the version.
TEST_F(ZeptSpeedtest, CredentialsOutsideTheCommandLineOptionFormsAndTheSummary) {
    auto peer = startPeer(Transport::Tcp);
    const std::string port = std::to_string(peer->port());
    const std::string udpPort = std::to_string(peer->udpPort());
    const auto secretFile = (dir_ / "secret").string();
    std::ofstream(secretFile) << secret << "\n";
    const auto wrongFile = (dir_ / "wrong").string();
    std::ofstream(wrongFile) << "not-the-secret\n";
    const std::vector<std::string> quick = {"--host=127.0.0.1", "--port=" + port, "--udp-port=" + udpPort,
                                            "--download-seconds=1", "--upload-seconds=1", "--no-rtt-udp"};
    struct Case {
        const char* name;
        std::vector<std::string> credential;
        std::vector<std::string> environment;
        int status;
        bool throughput = false;  // else the RTT TCP phase alone
    };
    const Case cases[] = {
        {"--secret-file", {"--secret-file", secretFile}, {}, 0, true},
        {"--secret-file=", {"--secret-file=" + secretFile}, {}, 0},
        {"ZEPT_SECRET", {}, {std::string("ZEPT_SECRET=") + secret}, 0},
        {"the file's key is the one used", {"--secret-file", wrongFile}, {}, 1},
        {"the command line wins over the environment", {"--secret-file", secretFile}, {"ZEPT_SECRET=not-the-secret"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = quick;
        args.insert(args.end(), c.credential.begin(), c.credential.end());
        if (!c.throughput) {
            args.insert(args.end(), {"--no-download", "--no-upload"});
        }
        const auto outcome = run(args, {}, c.environment);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        if (c.status != 0) {
            EXPECT_NE(outcome.err.find("zept-speedtest: invalid token"), std::string::npos) << outcome.err;
            continue;
        }
        if (!c.throughput) {
            EXPECT_NE(outcome.out.find("Durations:      no throughput test\n"), std::string::npos) << outcome.out;
            EXPECT_NE(outcome.out.find("RTT TCP median: "), std::string::npos) << outcome.out;
            continue;
        }
        for (const std::string& line : {"Server:         127.0.0.1 port " + port + "\n", std::string("Transport:      TCP\n"),
                                       std::string("Durations:      download 1 s, upload 1 s\n"),
                                       std::string("Started:        20"), std::string("RTT TCP median: ")}) {
            EXPECT_NE(outcome.out.find(line), std::string::npos) << line << " in " << outcome.out;
        }
        EXPECT_NE(outcome.err.find("  RTT TCP mean "), std::string::npos) << outcome.err;
    }

    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("zept-speedtest ") + VYL_PROJECT_VERSION + "\n");
}

}  // namespace
