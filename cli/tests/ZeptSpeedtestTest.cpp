// zept-speedtest run as its own process against the measurement peer.

#include <gtest/gtest.h>
#include <signal.h>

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
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tervane::testing::ChildProcess;
using tervane::testing::MeasurementPeer;
using Transport = MeasurementPeer::Transport;

constexpr const char* secret = "cli-test-secret";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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

    // stdout and stderr apart; `whileRunning` gets the process once it runs.
    Outcome run(std::vector<std::string> args, const std::function<void(ChildProcess&)>& whileRunning = {}) {
        const auto err = dir_ / "err.txt";
        std::vector<std::string> argv = {"/bin/sh", "-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh", err.string(),
                                         ZEPT_SPEEDTEST};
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
        outcome.out = readFile(dir_ / "out.txt");
        outcome.err = readFile(err);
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
        const auto doc = nlohmann::json::parse(readFile(json));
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
    {
        SCOPED_TRACE("a CA that did not sign the server's certificate");
        auto args = base;
        args.insert(args.end(), {"--ca", certificates().unrelatedCaFile()});
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("zept-speedtest: "), std::string::npos);
        EXPECT_EQ(outcome.out, "");
    }
    {
        SCOPED_TRACE("a host name the certificate does not name");
        auto args = quickArgs(*peer, "127.0.0.2");
        args.insert(args.end(), {"--tls", "--no-download", "--no-upload", "--no-rtt-udp", "--ca", certificates().caFile()});
        EXPECT_EQ(run(args).status, 1);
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
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("aborted on timeout or user request"), std::string::npos) << outcome.err;
    }
}

}  // namespace
