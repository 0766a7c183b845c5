// zept-speedtest run as its own process against the measurement peer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/MeasurementPeer.h"
#include "peers/TestCertificates.h"
#include "shared/tokenhelper/ZeptToken.h"
#include "support/FakeProgram.h"
#include "support/FreePort.h"
#include "support/TimeFactor.h"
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

// Bits per second of a rate as the program writes it ("47.3 Gbits/sec"); none for other text.
std::optional<double> bitsPerSecond(const std::string& number, const std::string& unit) {
    static const std::map<std::string, double> scales = {
        {"bits/sec", 1.0}, {"Kbits/sec", 1e3}, {"Mbits/sec", 1e6}, {"Gbits/sec", 1e9}};
    const auto scale = scales.find(unit);
    if (scale == scales.end()) return std::nullopt;
    return std::stod(number) * scale->second;
}

// A rate of three digits is within half a unit of its last digit, at most 0.5 % of it.
void expectRateOf(const std::string& text, const std::string& what, double bps) {
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(text, shown, std::regex(what + " *([0-9.]+) ([A-Za-z]+/sec)"))) << what << " in " << text;
    const auto value = bitsPerSecond(shown[1], shown[2]);
    ASSERT_TRUE(value) << shown[0];
    EXPECT_NEAR(*value, bps, bps * 0.005 + 1e-3) << shown[0];
}

// "0.123 ms" of a figure in nanoseconds, as the program writes it.
std::string millisText(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
    return text;
}

// What the peer says of the UDP answers it sent, by identifier: when the request arrived (its
// kernel stamp) and when the answer left, on the steady clock.
struct PeerAnswer {
    std::chrono::steady_clock::time_point arrived;
    std::chrono::steady_clock::time_point answered;
};

std::map<std::uint32_t, PeerAnswer> answersSent(const MeasurementPeer& peer) {
    const auto at = [](const nlohmann::json& record, const char* key) {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(record.value(key, std::int64_t{0})));
    };
    std::map<std::uint32_t, PeerAnswer> answers;
    for (const auto& record : peer.records()) {
        if (record.value("event", "") == "udp" && record.value("answer", "") == "sent") {
            answers[record.value("identifier", 0u)] = {at(record, "arrived_ns"), at(record, "answered_ns")};
        }
    }
    return answers;
}

// The answers the client's rules owe it: walking them in the order they left, each that came
// within the 2 s wait for the next answer after the one before it (the first: after its ping
// reached the peer) and within the 10 s time box, until one did not. A peer starved for longer
// may lose the rest; the client may not lose these. The series' start lies before ping 0
// reached the peer, by far less than the second left to the box's end here.
std::set<std::uint32_t> answersOwed(const std::map<std::uint32_t, PeerAnswer>& sent) {
    if (sent.empty()) {
        return {};
    }
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint32_t>> order;
    auto firstArrival = sent.begin()->second.arrived;
    for (const auto& [identifier, answer] : sent) {
        order.emplace_back(answer.answered, identifier);
        firstArrival = std::min(firstArrival, answer.arrived);
    }
    std::sort(order.begin(), order.end());
    std::set<std::uint32_t> owed;
    auto previous = firstArrival;
    for (const auto& [answered, identifier] : order) {
        if (answered - previous >= 2s - 10ms || answered - firstArrival >= 9s) {
            break;
        }
        owed.insert(identifier);
        previous = answered;
    }
    return owed;
}

// The round trips of the client's result document by identifier; none for a lost ping.
std::map<std::uint32_t, std::chrono::nanoseconds> roundTrips(const nlohmann::json& udp) {
    std::map<std::uint32_t, std::chrono::nanoseconds> trips;
    const auto& rtts = udp.value("rtts", nlohmann::json::array());
    for (std::uint32_t k = 0; k < rtts.size(); ++k) {
        if (rtts[k].contains("rtt_ns")) {
            trips[k] = std::chrono::nanoseconds(rtts[k]["rtt_ns"].get<std::int64_t>());
        }
    }
    return trips;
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

    std::unique_ptr<MeasurementPeer> startPeerWith(const MeasurementPeer::Knobs& knobs) {
        auto peer = startPeer(Transport::Tcp);
        peer->setKnobs(knobs);
        return peer;
    }

    // A TCP peer that answers `request` with an error carrying `description`.
    std::unique_ptr<MeasurementPeer> startPeerRefusing(Request request, const std::string& description) {
        MeasurementPeer::Knobs knobs;
        knobs.faults.push_back({request, false, Fault::ErrorAnswer, description});
        return startPeerWith(knobs);
    }

    std::vector<std::string> quickArgs(const MeasurementPeer& peer, const std::string& host = "127.0.0.1") {
        return {"--host", host, "--port", std::to_string(peer.port()), "--udp-port", std::to_string(peer.udpPort()),
                "--secret", secret, "--download-seconds", "1", "--upload-seconds", "1"};
    }

    // The phases `switches` leave out ("--no-upload", ...) added to `args`, and the options of
    // those phases alone taken out of them: the program refuses an option it would not use.
    static void leaveOut(std::vector<std::string>& args, const std::vector<std::string>& switches) {
        static const std::map<std::string, std::string> ownOption = {
            {"--no-rtt-udp", "--udp-port"}, {"--no-download", "--download-seconds"}, {"--no-upload", "--upload-seconds"}};
        for (const auto& off : switches) {
            if (const auto option = ownOption.find(off); option != ownOption.end()) {
                for (auto at = args.begin(); at != args.end();) {
                    if (*at == option->second && at + 1 != args.end()) {
                        at = args.erase(at, at + 2);
                    } else if (at->rfind(option->second + "=", 0) == 0) {
                        at = args.erase(at);
                    } else {
                        ++at;
                    }
                }
            }
            args.push_back(off);
        }
    }

    // stdout and stderr apart; `whileRunning` gets the process once it runs. The program sees
    // no ZEPT_SECRET or ZEPT_TOKEN but those of `environment` ("NAME=VALUE"); its standard
    // output goes to `stdoutTo` when that is given.
    Outcome run(std::vector<std::string> args, const std::function<void(ChildProcess&)>& whileRunning = {},
                const std::vector<std::string>& environment = {}, const std::string& stdoutTo = {}) {
        const auto err = dir_ / "err.txt";
        std::vector<std::string> argv = {
            "/bin/sh", "-c",
            "err=$1; out=$2; shift 2; if [ -n \"$out\" ]; then exec \"$@\" 2>\"$err\" >\"$out\"; fi; exec \"$@\" 2>\"$err\"",
            "sh", err.string(), stdoutTo, "/usr/bin/env", "-u", "ZEPT_SECRET", "-u", "ZEPT_TOKEN"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(ZEPT_SPEEDTEST);
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child(argv, dir_ / "out.txt");
        if (whileRunning) {
            whileRunning(child);
        }
        Outcome outcome;
        // A wait of `whileRunning` that failed ends the program at once.
        const auto deadline = std::chrono::steady_clock::now() + (HasFatalFailure() ? 0s : tervane::testing::scaled(60s));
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

    // What the program shows on a terminal of its own, which script(1) gives it and copies from
    // ("\r\n" as "\n"), and its exit status.
    std::pair<std::string, std::optional<int>> runOnTerminal(const std::vector<std::string>& args) {
        std::string command = "exec env -u ZEPT_SECRET -u ZEPT_TOKEN '" + std::string(ZEPT_SPEEDTEST) + "'";
        for (const auto& arg : args) {
            command += " '" + arg + "'";
        }
        const auto shown = dir_ / "terminal.txt";
        ChildProcess child({"/usr/bin/script", "--quiet", "--return", "--command", command, "/dev/null"}, shown);
        const auto deadline = std::chrono::steady_clock::now() + tervane::testing::scaled(60s);
        while (child.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        child.stop();
        return {std::regex_replace(readWholeFile(shown), std::regex("\r\n"), "\n"), child.exitStatus()};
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
        // Each figure named for what it is, the rates in iperf3's units.
        const std::string rtt = "median [0-9.]+ ms, mean [0-9.]+ ms over [0-9]+ pings; jitter mean [0-9.]+ ms\n";
        const std::string units = "[0-9.]+ (bits|Kbits|Mbits|Gbits)/sec";
        const std::string rate = units + " \\(mean over the test, 4 connections\\)\n";
        for (const std::string& line : {"RTT TCP:        " + rtt, "RTT UDP:        " + rtt, "Download:       " + rate,
                                        "Upload:         " + rate}) {
            EXPECT_TRUE(std::regex_search(outcome.out, std::regex(line))) << line << " in " << outcome.out;
        }
        // Not a terminal: one progress line per phase, in their order, each with its last state.
        std::istringstream lines(outcome.err);
        std::vector<std::string> progress;
        for (std::string line; std::getline(lines, line);) {
            progress.push_back(line);
        }
        const std::vector<std::string> phases = {"download pretest 100.0 %", "RTT TCP          100.0 %",
                                                 "RTT UDP          100.0 %", "download         100.0 %",
                                                 "upload pretest   100.0 %", "upload           100.0 %  total 100.0 %"};
        ASSERT_EQ(progress.size(), phases.size()) << outcome.err;
        for (std::size_t k = 0; k < phases.size(); ++k) {
            EXPECT_EQ(progress[k].rfind(phases[k], 0), 0u) << progress[k];
        }
        EXPECT_TRUE(std::regex_search(progress[1], std::regex("  mean RTT [0-9.]+ ms$"))) << progress[1];
        EXPECT_TRUE(std::regex_search(progress[3], std::regex("  mean " + units + "$")))
            << progress[3];
        EXPECT_TRUE(std::regex_search(progress[5], std::regex("  mean " + units + "$")))
            << progress[5];
        EXPECT_EQ(outcome.err.find('\r'), std::string::npos);
        const auto doc = nlohmann::json::parse(readWholeFile(json));
        for (const char* part : {"rtt_tcp", "rtt_udp", "dl", "ul"}) {
            EXPECT_TRUE(doc.contains(part)) << part;
        }
        // The figures shown are the document's: each test's rate in the summary and on its
        // progress line, the TCP round trip's median and mean, the phase line's mean with them.
        const auto& tcp = doc["rtt_tcp"];
        const double dl = doc["dl"].value("bps", 0.0);
        const double ul = doc["ul"].value("bps", 0.0);
        expectRateOf(outcome.out, "\nDownload:", dl);
        expectRateOf(outcome.out, "\nUpload:", ul);
        expectRateOf(progress[3], "  mean", dl);
        expectRateOf(progress[5], "  mean", ul);
        const std::string mean = millisText(tcp.value("rtt_avg_ns", 0.0));
        EXPECT_NE(outcome.out.find("RTT TCP:        median " + millisText(tcp.value("rtt_med_ns", 0.0)) + ", mean " +
                                   mean + " over " + std::to_string(tcp.value("num_sent", 0)) + " pings"),
                  std::string::npos)
            << outcome.out;
        EXPECT_TRUE(progress[1].ends_with("  mean RTT " + mean)) << progress[1];
        // Every ping sent, all 500 unless the phase's 10 s time box, which a loaded machine can
        // reach, ended the series first (the sender stops once its next 10 ms pause would pass
        // it). Nothing the peer answered in time is lost, however busy the client was: only
        // answers the peer itself sent too late, by its own records, may be missing, and the
        // loss line counts exactly the pings without an answer.
        const auto& udp = doc["rtt_udp"];
        EXPECT_EQ(udp.value("num_requested", 0), 500);
        const int sent = udp.value("num_sent", 0);
        if (sent != 500) {
            EXPECT_GE(udp.value("duration_ns", std::int64_t{0}), std::int64_t{9'990'000'000}) << sent << " pings sent";
        }
        const auto trips = roundTrips(udp);
        const auto peerSent = answersSent(*peer);
        const auto owed = answersOwed(peerSent);
        for (const auto identifier : owed) {
            EXPECT_EQ(trips.count(identifier), 1u) << "the answer to ping " << identifier << " was not counted";
        }
        const int lost = sent - static_cast<int>(trips.size());
        EXPECT_LE(lost, sent - static_cast<int>(owed.size())) << owed.size() << " answers owed";
        char loss[64];
        // As the program reckons it: the document's loss, a float, in per cent.
        const float fraction = sent > 0 ? static_cast<float>(lost) / static_cast<float>(sent) : 0.0f;
        std::snprintf(loss, sizeof loss, "UDP loss:       %.1f %% (%d of %d)\n", fraction * 100.0, lost, sent);
        EXPECT_NE(outcome.out.find(loss), std::string::npos) << outcome.out;
        EXPECT_EQ(doc["dl"]["raw_data"].size(), 4u);
    }
}

TEST_F(ZeptSpeedtest, TlsVerificationAndItsSwitch) {
    auto peer = startPeer(Transport::Tls);
    auto base = quickArgs(*peer, "localhost");
    leaveOut(base, {"--no-download", "--no-upload", "--no-rtt-udp"});
    base.insert(base.end(), {"--tls"});
    // Exit 1 with the check's reason (and what follows it on the line), and no figures.
    const auto expectRefused = [this](const std::vector<std::string>& args, const std::string& reason) {
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("zept-speedtest: failed to establish TLS session: certificate verify failed: " + reason),
                  std::string::npos)
            << outcome.err;
        EXPECT_EQ(outcome.out, "");
    };
    {
        SCOPED_TRACE("a CA that did not sign the server's certificate: the line names the file");
        auto args = base;
        args.insert(args.end(), {"--ca", certificates().unrelatedCaFile()});
        expectRefused(args, "unable to get local issuer certificate (no CA of --ca " + certificates().unrelatedCaFile() +
                                " signed the server's certificate)\n");
    }
    {
        SCOPED_TRACE("no CA of the system's signed it: the line points to --ca");
        expectRefused(base, "unable to get local issuer certificate (no trusted CA signed the server's certificate: "
                            "--ca FILE trusts the CAs of FILE)\n");
    }
    {
        SCOPED_TRACE("a host name the certificate does not name");
        auto args = quickArgs(*peer, "127.0.0.2");
        leaveOut(args, {"--no-download", "--no-upload", "--no-rtt-udp"});
        args.insert(args.end(), {"--tls", "--ca", certificates().caFile()});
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
        leaveOut(args, {"--no-download", "--no-upload", "--no-rtt-udp"});
        args.insert(args.end(), {"--tls", "--ca", certificates().caFile()});
        // Another CA would not mend it: no pointer to --ca.
        expectRefused(args, "hostname mismatch\n");
    }
    {
        SCOPED_TRACE("--insecure accepts it, with a warning");
        auto args = base;
        args.push_back("--insecure");
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.err.find("warning: --insecure"), std::string::npos);
    }
}

TEST_F(ZeptSpeedtest, FailuresAndJsonOnStandardOutput) {
    auto peer = startPeer(Transport::Tcp);
    {
        SCOPED_TRACE("--json -: the document alone on standard output");
        auto args = quickArgs(*peer);
        leaveOut(args, {"--no-download", "--no-upload"});
        args.insert(args.end(), {"--json", "-"});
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
}

// A signal stops the run soon with 128 + its number; the phases finished before it stay in the
// summary and in the document beside the error, the phase it cut short leaves nothing.
TEST_F(ZeptSpeedtest, AStopKeepsTheFinishedPhases) {
    struct Case {
        const char* name;
        int signal;
        // The peer's record that shows the phase to cut short under way.
        std::function<bool(const nlohmann::json&)> cutDuring;
        std::vector<std::string> kept;
        std::vector<std::string> lost;
    };
    const auto downloadTest = MeasurementPeer::requestName(Request::DownlinkTest);
    const Case cases[] = {
        {"Ctrl-C during the download", SIGINT,
         [downloadTest](const nlohmann::json& r) { return r.value("request", "") == downloadTest; },
         {"rtt_tcp", "rtt_udp"}, {"dl", "ul"}},
        {"SIGTERM during the UDP pings", SIGTERM, [](const nlohmann::json& r) { return r.value("event", "") == "udp"; },
         {"rtt_tcp"}, {"rtt_udp", "dl", "ul"}},
    };
    auto peer = startPeer(Transport::Tcp);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->clearRecords();
        auto args = quickArgs(*peer);
        args[9] = "30";
        const auto json = (dir_ / "stopped.json").string();
        args.insert(args.end(), {"--json", json});
        std::chrono::steady_clock::time_point stopped;
        const auto outcome = run(args, [&](ChildProcess& child) {
            ASSERT_TRUE(peer->waitForRecord(c.cutDuring, 30s));
            stopped = std::chrono::steady_clock::now();
            ::kill(child.pid(), c.signal);
        });
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, tervane::testing::scaled(3s, 10s));
        EXPECT_EQ(outcome.status, 128 + c.signal);
        EXPECT_NE(outcome.err.find("zept-speedtest: interrupted (aborted on timeout or user request)\n"),
                  std::string::npos)
            << outcome.err;
        const auto doc = nlohmann::json::parse(readWholeFile(json));
        EXPECT_EQ(doc.value("error", ""), "interrupted (aborted on timeout or user request)");
        for (const auto& part : c.kept) {
            EXPECT_TRUE(doc.contains(part)) << part << " in " << doc.dump();
        }
        for (const auto& part : c.lost) {
            EXPECT_FALSE(doc.contains(part)) << part << " in " << doc.dump();
        }
        EXPECT_NE(outcome.out.find("RTT TCP:        median "), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find("RTT UDP:        median ") != std::string::npos, doc.contains("rtt_udp")) << outcome.out;
        // Every phase asked for has its line; those the stop kept from their end say so.
        for (const auto& [part, line] : {std::pair<std::string, std::string>{"rtt_udp", "RTT UDP:"},
                                         {"dl", "Download:"}, {"ul", "Upload:"}}) {
            if (!doc.contains(part)) {
                EXPECT_NE(outcome.out.find("\n" + line + std::string(16 - line.size(), ' ') + "not measured (interrupted)\n"),
                          std::string::npos)
                    << line << " in " << outcome.out;
            }
        }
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
        leaveOut(args, {"--no-rtt-tcp", "--no-rtt-udp"});
        args.insert(args.end(), {"--json", json});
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
        leaveOut(args, {"--no-download", "--no-upload", "--no-rtt-udp"});
        args.insert(args.end(), {"--connections", "2"});
        const auto outcome = run(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out.find("Connections:"), std::string::npos) << outcome.out;
    }
}

// A loopback port that nobody listens on, claimed so that no other test starts a server there.
std::uint16_t closedPort() { return tervane::testing::freeLoopbackPortBelowEphemeralRange(); }

// A command line that cannot run ends before anything is measured: exit 2, the reason and a
// pointer to --help, and no connection to the server.
TEST_F(ZeptSpeedtest, BadCommandLinesExitTwoWithTheReasonAndAPointerToHelp) {
    auto peer = startPeer(Transport::Tcp);
    const std::string port = std::to_string(peer->port());
    const auto secretFile = (dir_ / "secret").string();
    std::ofstream(secretFile) << secret << "\n";
    const auto emptyFile = (dir_ / "empty").string();
    std::ofstream{emptyFile};
    const auto blankFirstLine = (dir_ / "blank-first-line").string();
    std::ofstream(blankFirstLine) << "\n" << secret << "\n";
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
        {"a folder as secret file", {"--host", "127.0.0.1", "--port", port, "--secret-file", dir_.str()},
         "--secret-file: " + dir_.str() + " is a folder"},
        {"a folder as token file", {"--host", "127.0.0.1", "--port", port, "--token-file", dir_.str()},
         "--token-file: " + dir_.str() + " is a folder"},
        {"a secret file whose first line is empty", {"--host", "127.0.0.1", "--port", port, "--secret-file", blankFirstLine},
         "--secret-file: the first line of " + blankFirstLine + " is empty"},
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
        {"a word that is no option", {"--host", "127.0.0.1", "--secret", secret, "stray"}, "stray argument 'stray'"},
        {"--insecure without --tls", {"--host", "127.0.0.1", "--secret", secret, "--insecure"}, "--insecure needs --tls"},
        {"--ca without --tls", {"--host", "127.0.0.1", "--secret", secret, "--ca", certificates().caFile()},
         "--ca needs --tls"},
        {"an empty CA file", {"--host", "127.0.0.1", "--port", port, "--secret", secret, "--tls", "--ca", emptyFile},
         "--ca: " + emptyFile + " is empty"},
        {"a folder as CA file", {"--host", "127.0.0.1", "--port", port, "--secret", secret, "--tls", "--ca", dir_.str()},
         "--ca: " + dir_.str() + " is a folder"},
        {"a CA file without a PEM certificate",
         {"--host", "127.0.0.1", "--port", port, "--secret", secret, "--tls", "--ca", secretFile},
         "--ca: " + secretFile + " holds no PEM certificate"},
        {"a missing CA file", {"--host", "127.0.0.1", "--port", port, "--secret", secret, "--tls", "--ca", (dir_ / "none").string()},
         "--ca: cannot read " + (dir_ / "none").string() + ": No such file or directory"},
        {"every phase left out",
         {"--host", "127.0.0.1", "--secret", secret, "--no-rtt-tcp", "--no-rtt-udp", "--no-download", "--no-upload"},
         "every phase is left out: nothing to measure"},
        // Options that the run would not use, or that another one overrules.
        {"--ca with --insecure",
         {"--host", "127.0.0.1", "--secret", secret, "--tls", "--ca", certificates().caFile(), "--insecure"},
         "--ca and --insecure exclude each other: --insecure checks no certificate"},
        {"--udp-port without the UDP pings", {"--host", "127.0.0.1", "--secret", secret, "--udp-port", port, "--no-rtt-udp"},
         "--udp-port has no use with --no-rtt-udp: no UDP ping is sent"},
        {"--download-seconds without the download",
         {"--host", "127.0.0.1", "--secret", secret, "--download-seconds=2", "--no-download"},
         "--download-seconds has no use with --no-download: the download test is left out"},
        {"--upload-seconds without the upload", {"--host", "127.0.0.1", "--secret", secret, "--upload-seconds", "2", "--no-upload"},
         "--upload-seconds has no use with --no-upload: the upload test is left out"},
        {"--download-connections without the download and the TCP pings",
         {"--host", "127.0.0.1", "--secret", secret, "--download-connections", "2", "--no-download", "--no-rtt-tcp"},
         "--download-connections has no use with --no-download and --no-rtt-tcp: nothing runs over the download "
         "connections"},
        {"--upload-connections without the upload",
         {"--host", "127.0.0.1", "--secret", secret, "--upload-connections", "2", "--no-upload"},
         "--upload-connections has no use with --no-upload: the upload test is left out"},
        {"--connections under both one-direction counts",
         {"--host", "127.0.0.1", "--secret", secret, "--connections", "2", "--download-connections", "1",
          "--upload-connections", "3"},
         "--connections has no use with --download-connections and --upload-connections: no connection count is left "
         "for it to set"},
        {"--connections under the download's count, without the upload",
         {"--host", "127.0.0.1", "--secret", secret, "--connections", "2", "--download-connections", "1", "--no-upload"},
         "--connections has no use with --download-connections and --no-upload"},
        {"--connections with the UDP pings alone",
         {"--host", "127.0.0.1", "--secret", secret, "--connections", "2", "--no-rtt-tcp", "--no-download", "--no-upload"},
         "--connections has no use with --no-download, --no-rtt-tcp and --no-upload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.args, {}, c.environment);
        EXPECT_EQ(outcome.status, 2) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("zept-speedtest: " + c.message, 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find("\nTry 'zept-speedtest --help' for more information.\n"), std::string::npos)
            << outcome.err;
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

// Every transport against a server of another: the text of the step that failed, then the
// server's address and the likely cause, within the connect limit.
TEST_F(ZeptSpeedtest, ATransportMismatchNamesTheAddressAndTheLikelyCause) {
    struct Case {
        const char* name;
        Transport server;
        std::vector<std::string> flags;
        std::string text;
        std::string cause;
    };
    const std::string ca = certificates().caFile();
    const std::string plainAnswer = "failed to read proto message: unexpected end of file (no answer of the speed-test protocol from ";
    const std::string noWs = "failed to establish WebSocket connection: ";
    const std::string tlsBroken = "failed to establish TLS session: ";
    const std::string tlsSilent = "timeout while connecting to server: deadline has elapsed (no TLS answer from ";
    const std::vector<Case> cases = {
        {"plain against TLS", Transport::Tls, {}, plainAnswer, " over plain TCP; the server may expect TLS or WebSocket)"},
        {"plain against WebSocket", Transport::Ws, {}, plainAnswer, " over plain TCP; the server may expect TLS or WebSocket)"},
        {"plain against WebSocket over TLS", Transport::Wss, {}, plainAnswer,
         " over plain TCP; the server may expect TLS or WebSocket)"},
        {"--tls against plain", Transport::Tcp, {"--tls", "--ca", ca}, tlsSilent, "; the server may not speak TLS)"},
        {"--tls against WebSocket", Transport::Ws, {"--tls", "--ca", ca}, tlsBroken,
         " broke off the TLS handshake; the server may not speak TLS)"},
        {"--tls against WebSocket over TLS", Transport::Wss, {"--tls", "--ca", ca},
         "failed to read proto message: unexpected end of file (no answer of the speed-test protocol from ",
         " over TLS; the server may expect WebSocket over TLS)"},
        {"--ws against plain", Transport::Tcp, {"--ws"}, noWs, "; the server may not speak WebSocket, or may expect TLS)"},
        {"--ws against TLS", Transport::Tls, {"--ws"}, noWs, "; the server may not speak WebSocket, or may expect TLS)"},
        {"--ws against WebSocket over TLS", Transport::Wss, {"--ws"}, noWs,
         "; the server may not speak WebSocket, or may expect TLS)"},
        {"--ws --tls against plain", Transport::Tcp, {"--ws", "--tls", "--ca", ca}, tlsSilent,
         "; the server may not speak TLS)"},
        {"--ws --tls against TLS", Transport::Tls, {"--ws", "--tls", "--ca", ca}, noWs,
         " over TLS; the server may not speak WebSocket)"},
        {"--ws --tls against WebSocket", Transport::Ws, {"--ws", "--tls", "--ca", ca}, tlsBroken,
         " broke off the TLS handshake; the server may not speak TLS)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = startPeer(c.server);
        auto args = quickArgs(*peer, "localhost");
        leaveOut(args, {"--no-download", "--no-upload", "--no-rtt-udp"});
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = run(args);
        // The connect limit of each handshake is 5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s + tervane::testing::scaled(5s));
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        const std::string address = "127.0.0.1:" + std::to_string(peer->port());
        const auto line = outcome.err.find("zept-speedtest: " + c.text);
        ASSERT_NE(line, std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find(address + c.cause, line), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

// A token the server refuses: which credential it came from.
TEST_F(ZeptSpeedtest, ARefusedTokenSaysWhereItCameFrom) {
    struct Case {
        const char* name;
        std::vector<std::string> credential;
        std::string text;
    };
    const Case cases[] = {
        {"signed with a wrong key", {"--secret", "not-the-secret"},
         "invalid token (the server refused the token signed with the key given)"},
        {"no key at all", {}, "invalid token (no key was given and the server checks tokens: the token was signed with an "
                              "empty key)"},
        {"a ready-made token of another key",
         {"--token", shared::tokenhelper::ZeptToken::from_secret("another-secret").value().to_string()},
         "invalid token (the server refused the access token given)"},
    };
    auto peer = startPeer(Transport::Tcp);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(peer->port()),
                                         "--no-rtt-udp", "--no-download", "--no-upload"};
        args.insert(args.end(), c.credential.begin(), c.credential.end());
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "zept-speedtest: " + c.text + "\n");
    }
}

// A summary or document that cannot be written whole is an error with its cause.
TEST_F(ZeptSpeedtest, AFailedWriteOfTheSummaryOrTheDocumentFailsTheRun) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdoutTo;
        std::string message;
    };
    auto peer = startPeer(Transport::Tcp);
    auto measure = quickArgs(*peer);
    leaveOut(measure, {"--no-rtt-udp", "--no-download", "--no-upload"});
    const auto with = [&measure](std::vector<std::string> more) {
        more.insert(more.begin(), measure.begin(), measure.end());
        return more;
    };
    const Case cases[] = {
        {"the summary to a full device", measure, "/dev/full",
         "cannot write the summary to standard output: No space left on device"},
        {"the document to a full device", with({"--json", "/dev/full"}), "",
         "cannot write the result document to /dev/full: No space left on device"},
        {"the document on standard output to a full device", with({"--json", "-"}), "/dev/full",
         "cannot write the result document to standard output: No space left on device"},
        {"the usage text to a full device", {"--help"}, "/dev/full", "cannot write to standard output: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.args, {}, {}, c.stdoutTo);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("zept-speedtest: " + c.message + "\n"), std::string::npos) << outcome.err;
    }
}

// Pings the server leaves unanswered are the loss, in per cent of those sent, with the count.
// A client stopped (SIGSTOP) while the answers to its UDP pings come in, from a peer that answers
// each `answerDelay` after its ping arrived: the client is stopped once the answer to ping
// `stopAfter` has left, and let go at the instant `resumeAt` gives (from the peer's records at
// the stop).
struct HeldRun {
    Outcome outcome;
    nlohmann::json udp;
    std::map<std::uint32_t, PeerAnswer> peerSent;
    std::chrono::steady_clock::time_point launched, stopped, resumed;
};

class ZeptSpeedtestHeld : public ZeptSpeedtest {
protected:
    HeldRun runHeld(std::chrono::milliseconds answerDelay, std::uint32_t stopAfter,
                    const std::function<std::chrono::steady_clock::time_point(const MeasurementPeer&)>& resumeAt) {
        MeasurementPeer::Knobs knobs;
        knobs.udpAnswerDelay = answerDelay;
        auto peer = startPeerWith(knobs);
        auto args = quickArgs(*peer);
        const auto json = (dir_ / "result.json").string();
        leaveOut(args, {"--no-rtt-tcp", "--no-download", "--no-upload"});
        args.insert(args.end(), {"--json", json});
        HeldRun held;
        held.launched = std::chrono::steady_clock::now();
        held.outcome = run(args, [&](ChildProcess& child) {
            const bool answered = peer->waitForRecord(
                [&](const nlohmann::json& r) {
                    return r.value("event", "") == "udp" && r.value("identifier", 0u) == stopAfter;
                },
                tervane::testing::scaled(30s, 60s));
            ASSERT_TRUE(answered) << "no answer to ping " << stopAfter;
            ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
            held.stopped = std::chrono::steady_clock::now();
            std::this_thread::sleep_until(resumeAt(*peer));
            held.resumed = std::chrono::steady_clock::now();
            ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
        });
        if (std::filesystem::exists(json)) {
            held.udp = nlohmann::json::parse(readWholeFile(json)).value("rtt_udp", nlohmann::json::object());
        }
        held.peerSent = answersSent(*peer);
        return held;
    }

    // Every answer the client was owed counts, and those that arrived while it was held are timed
    // by their arrival: each round trip ends before the client was let go, where one timed by its
    // read would end after.
    void expectHeldAnswersTimedByArrival(const HeldRun& held) {
        ASSERT_EQ(held.outcome.status, 0) << held.outcome.err;
        const auto trips = roundTrips(held.udp);
        for (const auto identifier : answersOwed(held.peerSent)) {
            EXPECT_EQ(trips.count(identifier), 1u) << "the answer to ping " << identifier << " was not counted";
        }
        std::size_t arrivedHeld = 0;
        for (const auto& [identifier, answer] : held.peerSent) {
            if (answer.answered <= held.stopped || answer.answered >= held.resumed || trips.count(identifier) == 0) {
                continue;
            }
            ++arrivedHeld;
            EXPECT_LT(trips.at(identifier), held.resumed - answer.arrived)
                << "ping " << identifier << ": answered " << (answer.answered - answer.arrived).count() << " ns after it arrived";
        }
        // The stop came after the answer to ping N left, while the pings after it awaited theirs.
        EXPECT_GT(arrivedHeld, 0u) << "no answer arrived while the client was held";
    }
};

TEST_F(ZeptSpeedtestHeld, AnswersThatArriveWhileTheClientIsHeldAreTimedByTheirArrival) {
    // Held for a second in the middle of its series, well inside the time box.
    const auto held = runHeld(300ms, 99, [](const MeasurementPeer&) { return std::chrono::steady_clock::now() + 1s; });
    expectHeldAnswersTimedByArrival(held);
}

TEST_F(ZeptSpeedtestHeld, AClientHeldAcrossTheTimeBoxCountsWhatArrivedBeforeIt) {
    // Let go only once the 10 s time box is over for certain: it began before ping 0 reached the
    // peer.
    const auto held = runHeld(500ms, 399, [](const MeasurementPeer& peer) {
        const auto sent = answersSent(peer);
        auto first = std::chrono::steady_clock::now();
        for (const auto& [identifier, answer] : sent) {
            first = std::min(first, answer.arrived);
        }
        return first + 10s + 100ms;
    });
    EXPECT_GT(held.resumed - held.stopped, 1s);
    expectHeldAnswersTimedByArrival(held);
}

TEST_F(ZeptSpeedtest, UnansweredPingsAreTheLossInPerCent) {
    MeasurementPeer::Knobs knobs;
    knobs.udpDrop = {3, 7, 11, 13, 17};
    auto peer = startPeerWith(knobs);
    auto args = quickArgs(*peer);
    const auto json = (dir_ / "loss.json").string();
    leaveOut(args, {"--no-download", "--no-upload"});
    args.insert(args.end(), {"--json", json});
    const auto outcome = run(args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::size_t dropped = 0;
    for (const auto& record : peer->records()) {
        if (record.value("event", "") == "udp" && record.value("answer", "") == "dropped") ++dropped;
    }
    EXPECT_EQ(dropped, knobs.udpDrop.size());
    const auto doc = nlohmann::json::parse(readWholeFile(json));
    const int sent = doc["rtt_udp"].value("num_sent", 0);
    ASSERT_GT(sent, 17);
    EXPECT_EQ(doc["rtt_udp"].value("num_lost", 0), static_cast<int>(dropped));
    char loss[64];
    std::snprintf(loss, sizeof loss, "UDP loss:       %.1f %% (%zu of %d)\n", 100.0 * static_cast<double>(dropped) / sent,
                  dropped, sent);
    EXPECT_NE(outcome.out.find(loss), std::string::npos) << loss << " in " << outcome.out;
    // The round-trip figures are of the pings that were answered, and say so.
    const auto& udp = doc["rtt_udp"];
    const std::string figures = "RTT UDP:        median " + millisText(udp.value("rtt_med_ns", 0.0)) + ", mean " +
                                millisText(udp.value("rtt_avg_ns", 0.0)) + " over " +
                                std::to_string(sent - static_cast<int>(dropped)) + " answered pings; jitter mean ";
    EXPECT_NE(outcome.out.find(figures), std::string::npos) << figures << " in " << outcome.out;
}

// The figures in iperf3's units, as paced by the server.
TEST_F(ZeptSpeedtest, RatesInTheUnitOfTheirSize) {
    struct Case {
        const char* name;
        double paced;
        std::string line;
    };
    const Case cases[] = {
        {"some hundred kilobits", 400e3, "\nDownload:       [0-9.]+ Kbits/sec \\(mean over the test, 1 connection\\)\n"},
        {"some ten megabits", 40e6, "\nDownload:       [0-9.]+ Mbits/sec \\(mean over the test, 1 connection\\)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementPeer::Knobs knobs;
        knobs.downlinkRateBps = c.paced;
        auto peer = startPeerWith(knobs);
        auto args = quickArgs(*peer);
        leaveOut(args, {"--no-rtt-tcp", "--no-rtt-udp", "--no-upload"});
        args.insert(args.end(), {"--connections", "1"});
        const auto outcome = run(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_TRUE(std::regex_search(outcome.out, std::regex(c.line))) << outcome.out;
    }
}

// --help says what a run takes besides the two tests, with the client's own figures.
TEST_F(ZeptSpeedtest, TheUsageSaysWhatARunTakes) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"A run takes at least 11 s besides the two tests", "pretest of 3 s",
                             "(20 pings 10 ms apart, at most 10 s)", "(500 pings 10 ms apart,\nabout 5 s, at most 10 s)",
                             "an upload pretest of 3 s", "jitter (the mean rise of the\nround-trip time",
                             "bits/sec, Kbits/sec, Mbits/sec or Gbits/sec", "else one line per phase"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << " in " << help.out;
    }
    // The statuses a stop gives (AStopKeepsTheFinishedPhases): each signal's.
    const std::string flowing = std::regex_replace(help.out, std::regex("\n"), " ");
    for (const char* text : {"128 plus the signal's number", "130 after Ctrl-C", "143 after SIGTERM"}) {
        EXPECT_NE(flowing.find(text), std::string::npos) << text << " in " << help.out;
    }
}

// A run in which some phases gave figures and one did not: the figures, then exit 1 naming the
// failed phase; the document holds what was measured and the error.
TEST_F(ZeptSpeedtest, APhaseWithoutFiguresFailsTheRunAndKeepsTheOthers) {
    auto peer = startPeerRefusing(Request::UplinkTest, "uplink closed for repairs");
    auto args = quickArgs(*peer);
    const auto json = (dir_ / "partial.json").string();
    leaveOut(args, {"--no-rtt-udp"});
    args.insert(args.end(), {"--json", json});
    const auto outcome = run(args);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("zept-speedtest: failed phases: upload ("), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("download ("), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.out.find("Download: "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("\nUpload:         failed (uplink closed for repairs)\n"), std::string::npos)
        << outcome.out;
    const auto doc = nlohmann::json::parse(readWholeFile(json));
    EXPECT_TRUE(doc.contains("dl"));
    EXPECT_TRUE(doc.contains("rtt_tcp"));
    EXPECT_FALSE(doc.contains("ul"));
    EXPECT_NE(doc.value("error", "").find("upload ("), std::string::npos) << doc.dump();
}

// A run with a failed phase ends with a closing record of its last phase that carries no
// figure: the line of that phase still shows the figure the phase's own records gave, the one
// the summary gives for it.
TEST_F(ZeptSpeedtest, APhaseLineKeepsItsFigureWhenTheRunsClosingRecordFollows) {
    auto peer = startPeerRefusing(Request::RttTcp, "no pings today");
    auto args = quickArgs(*peer);
    leaveOut(args, {"--no-rtt-udp", "--no-upload"});
    const auto outcome = run(args);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("zept-speedtest: failed phases: RTT TCP (no pings today)"), std::string::npos)
        << outcome.err;
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(outcome.out, summary, std::regex("\nDownload: +([0-9.]+ [A-Za-z]+/sec) ")))
        << outcome.out;
    EXPECT_NE(outcome.err.find("\ndownload         100.0 %  total 100.0 %  mean " + summary[1].str() + "\n"),
              std::string::npos)
        << outcome.err;
}

// A last phase that fails after it gave figures is shown as failed at the run's end, not at
// 100 % with its earlier rate: on its line off a terminal, and on the bar on one.
TEST_F(ZeptSpeedtest, ALastPhaseThatFailedAfterItsFiguresIsShownAsFailed) {
    MeasurementPeer::Knobs knobs;
    // The completed notification has half the bytes of the one before; by then an upload of 2 s
    // has shown its rate.
    knobs.faults.push_back({Request::UplinkTest, true, Fault::Backwards});
    auto peer = startPeerWith(knobs);
    const std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(peer->port()),
                                           "--secret", secret, "--no-rtt-udp", "--download-seconds", "1",
                                           "--upload-seconds", "2"};
    const std::string failed = "upload           failed";
    {
        SCOPED_TRACE("not a terminal");
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_NE(outcome.err.find("zept-speedtest: failed phases: upload (the server's uplink figures went backwards)"),
                  std::string::npos)
            << outcome.err;
        EXPECT_NE(outcome.err.find("\n" + failed + "\n"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("\nupload           100.0 %"), std::string::npos) << outcome.err;
    }
    {
        SCOPED_TRACE("on a terminal");
        const auto [text, status] = runOnTerminal(args);
        EXPECT_EQ(status, 1) << text;
        // The upload's own rate was on the bar before the failure came.
        EXPECT_TRUE(std::regex_search(text, std::regex("\\] upload +[0-9.]+ %  total +[0-9.]+ %  mean [0-9.]+ ")))
            << text;
        const std::string clearLine = "\r\x1b[K";
        const auto last = text.rfind(clearLine);
        ASSERT_NE(last, std::string::npos) << text;
        EXPECT_EQ(text.substr(last, text.find('\n', last) - last), clearLine + "[####################] " + failed)
            << text;
    }
}

// Credentials from a file or the environment (not in the process list), options as
// --option=value, a summary that says what was measured, and the version.
TEST_F(ZeptSpeedtest, CredentialsOutsideTheCommandLineOptionFormsAndTheSummary) {
    auto peer = startPeer(Transport::Tcp);
    const std::string port = std::to_string(peer->port());
    const auto secretFile = (dir_ / "secret").string();
    std::ofstream(secretFile) << secret << "\n";
    const auto wrongFile = (dir_ / "wrong").string();
    std::ofstream(wrongFile) << "not-the-secret\n";
    const std::vector<std::string> quick = {"--host=127.0.0.1", "--port=" + port, "--download-seconds=1",
                                            "--upload-seconds=1", "--no-rtt-udp"};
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
            leaveOut(args, {"--no-download", "--no-upload"});
        }
        const auto outcome = run(args, {}, c.environment);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        if (c.status != 0) {
            EXPECT_NE(outcome.err.find("zept-speedtest: invalid token"), std::string::npos) << outcome.err;
            continue;
        }
        if (!c.throughput) {
            EXPECT_NE(outcome.out.find("Durations:      no throughput test\n"), std::string::npos) << outcome.out;
            EXPECT_NE(outcome.out.find("RTT TCP:        median "), std::string::npos) << outcome.out;
            continue;
        }
        for (const std::string& line : {"Server:         127.0.0.1 port " + port + "\n", std::string("Transport:      TCP\n"),
                                       std::string("Durations:      download 1 s, upload 1 s\n"),
                                       std::string("Started:        20"), std::string("RTT TCP:        median ")}) {
            EXPECT_NE(outcome.out.find(line), std::string::npos) << line << " in " << outcome.out;
        }
        EXPECT_NE(outcome.err.find("  mean RTT "), std::string::npos) << outcome.err;
    }

    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("zept-speedtest ") + VYL_PROJECT_VERSION + "\n");
}

// A phase that gave no figures leaves its member out of the document, and "errors" names it with
// the reason, whichever phase it is: a UDP series that no ping answered as much as a refused
// upload. The error line names the same phase with the same reason.
TEST_F(ZeptSpeedtest, AFailedPhaseIsLeftOutOfTheDocumentAndNamedInItsErrors) {
    using Knobs = MeasurementPeer::Knobs;
    struct Case {
        const char* name;
        Knobs knobs;
        std::vector<std::string> flags;
        std::string key;
        std::string phase;
        std::string cause;  // empty: the client's text for the server's answer
        std::string line;   // the phase's summary line, up to its cause
        std::vector<std::string> noSummary;
    };
    Knobs dropAll;
    dropAll.udpDropAll = true;
    Knobs refuseUpload;
    refuseUpload.faults.push_back({Request::UplinkTest, false, Fault::ErrorAnswer, "uplink closed for repairs"});
    const Case cases[] = {
        {"no UDP ping answered", dropAll, {"--no-download", "--no-upload"}, "rtt_udp", "RTT UDP", "no ping answered",
         "RTT UDP:        failed (", {"UDP loss:"}},
        {"a refused upload", refuseUpload, {"--no-rtt-udp", "--no-download"}, "ul", "upload", "",
         "Upload:         failed (", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = startPeer(Transport::Tcp);
        peer->setKnobs(c.knobs);
        auto args = quickArgs(*peer);
        const auto json = (dir_ / "failed-phase.json").string();
        leaveOut(args, c.flags);
        args.insert(args.end(), {"--json", json});
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        const auto doc = nlohmann::json::parse(readWholeFile(json));
        EXPECT_FALSE(doc.contains(c.key)) << doc.dump().substr(0, 400);
        EXPECT_TRUE(doc.contains("rtt_tcp")) << doc.dump().substr(0, 400);
        ASSERT_TRUE(doc.contains("errors")) << doc.dump().substr(0, 400);
        ASSERT_EQ(doc["errors"].size(), 1u) << doc.dump().substr(0, 400);
        ASSERT_TRUE(doc["errors"].contains(c.key)) << doc.dump().substr(0, 400);
        const std::string cause = doc["errors"][c.key].get<std::string>();
        if (!c.cause.empty()) {
            EXPECT_EQ(cause, c.cause);
        }
        const std::string error = "failed phases: " + c.phase + " (" + cause + ")";
        EXPECT_EQ(doc.value("error", ""), error);
        EXPECT_NE(outcome.err.find("zept-speedtest: " + error + "\n"), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.out.find("\n" + c.line + cause + ")\n"), std::string::npos) << outcome.out;
        for (const auto& line : c.noSummary) {
            EXPECT_EQ(outcome.out.find(line), std::string::npos) << line << " in " << outcome.out;
        }
        EXPECT_NE(outcome.out.find("RTT TCP:        median "), std::string::npos) << outcome.out;
    }
}

// A pretest the server refuses keeps the phases that need it from running: every phase asked
// for still has its summary line, and those that did not run name the pretest's failure; the
// phases that do not need it give their figures.
TEST_F(ZeptSpeedtest, APhaseAFailedPretestKeptFromRunningHasItsSummaryLine) {
    struct Case {
        const char* name;
        Request refused;
        std::vector<std::string> failedLines;
        std::vector<std::string> measuredLines;
    };
    const Case cases[] = {
        {"upload pretest", Request::UplinkPretest,
         {"Upload:         failed (upload pretest: pretests closed)\n"},
         {"RTT TCP:        median ", "RTT UDP:        median ", "Download:       "}},
        {"download pretest", Request::DownlinkPretest,
         {"RTT TCP:        failed (download pretest: pretests closed)\n",
          "Download:       failed (download pretest: pretests closed)\n"},
         {"RTT UDP:        median ", "Upload:         "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = startPeerRefusing(c.refused, "pretests closed");
        const auto outcome = run(quickArgs(*peer));
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        for (const auto& line : c.failedLines) {
            EXPECT_NE(outcome.out.find("\n" + line), std::string::npos) << line << " in " << outcome.out;
        }
        for (const auto& line : c.measuredLines) {
            EXPECT_TRUE(std::regex_search(outcome.out, std::regex("\n" + line + "[0-9]"))) << line << " in " << outcome.out;
        }
    }
}

// The document's "errors" names every phase its "error" names, the phases a failed pretest kept
// from running among them, so that a reader of the document learns what the error line says.
TEST_F(ZeptSpeedtest, TheDocumentsErrorsNameEveryPhaseItsErrorNames) {
    const std::pair<const char*, const char*> phases[] = {
        {"download pretest", "dl_pretest"}, {"RTT TCP", "rtt_tcp"}, {"RTT UDP", "rtt_udp"},
        {"download", "dl"},                 {"upload pretest", "ul_pretest"}, {"upload", "ul"},
    };
    for (Request refused : {Request::UplinkPretest, Request::DownlinkPretest, Request::UplinkTest}) {
        SCOPED_TRACE(MeasurementPeer::requestName(refused));
        auto peer = startPeerRefusing(refused, "closed for repairs");
        auto args = quickArgs(*peer);
        const auto json = (dir_ / "errors.json").string();
        args.insert(args.end(), {"--json", json});
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        const auto doc = nlohmann::json::parse(readWholeFile(json));
        const std::string error = doc.value("error", "");
        ASSERT_EQ(error.rfind("failed phases: ", 0), 0u) << error;
        std::size_t named = 0;
        for (const auto& [name, key] : phases) {
            const std::string item = std::string(name) + " (";
            if (error.find("failed phases: " + item) == 0 || error.find("; " + item) != std::string::npos) {
                ++named;
                EXPECT_TRUE(doc.contains("errors") && doc["errors"].contains(key))
                    << key << " for " << error << " in " << doc.dump().substr(0, 400);
            }
        }
        EXPECT_GE(named, 1u) << error;
    }
}

// Without --udp-port the pings go to --port's number, where a server that takes one port for
// both listens.
TEST_F(ZeptSpeedtest, TheUdpPortFollowsTheTcpPort) {
    std::unique_ptr<MeasurementPeer> peer;
    for (int attempt = 0; !peer && attempt < 20; ++attempt) {
        MeasurementPeer::Options options;
        options.secret = secret;
        options.chunkSize = 8192;
        options.port = options.udpPort = tervane::testing::freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM);
        try {
            peer = std::make_unique<MeasurementPeer>(options);
        } catch (const std::exception&) {
            // The TCP port of that number was taken: another number.
        }
    }
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->udpPort(), peer->port());
    const std::string port = std::to_string(peer->port());
    const auto json = (dir_ / "udp.json").string();
    const auto outcome = run({"--host", "127.0.0.1", "--port", port, "--secret", secret, "--no-rtt-tcp", "--no-download",
                              "--no-upload", "--json", json});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("Server:         127.0.0.1 port " + port + ", UDP port " + port + "\n"), std::string::npos)
        << outcome.out;
    const auto doc = nlohmann::json::parse(readWholeFile(json));
    ASSERT_TRUE(doc.contains("rtt_udp")) << doc.dump().substr(0, 400);
    EXPECT_EQ(doc["rtt_udp"]["num_lost"], 0) << doc.dump().substr(0, 400);
}

// --verbose: each of the client's log lines on a line of its own, with no blank line before it;
// on a terminal above the bar, which is drawn again below it.
TEST_F(ZeptSpeedtest, VerboseLogLinesStandOnLinesOfTheirOwn) {
    auto peer = startPeer(Transport::Tcp);
    auto args = quickArgs(*peer);
    leaveOut(args, {"--no-rtt-udp", "--no-upload"});
    args.insert(args.end(), {"--verbose"});
    {
        SCOPED_TRACE("not a terminal");
        const auto outcome = run(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        ASSERT_FALSE(outcome.err.empty());
        EXPECT_NE(outcome.err.front(), '\n') << outcome.err;
        EXPECT_EQ(outcome.err.find("\n\n"), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("\nclient: Measurement completed"), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("\ndownload         100.0 %"), std::string::npos) << outcome.err;
    }
    {
        SCOPED_TRACE("on a terminal");
        const auto [text, status] = runOnTerminal(args);
        EXPECT_EQ(status, 0);
        const std::string clearLine = "\r\x1b[K";
        EXPECT_NE(text.find(clearLine + "client: Measurement completed"), std::string::npos) << text;
        EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
        // No log line is written after the bar on its line, nor is a bar left above a log line.
        for (auto at = text.find("client: "); at != std::string::npos; at = text.find("client: ", at + 1)) {
            EXPECT_TRUE(at >= clearLine.size() && text.compare(at - clearLine.size(), clearLine.size(), clearLine) == 0)
                << text.substr(at >= 40 ? at - 40 : 0, 80);
        }
        // The bar comes back below the last log line.
        const auto lastLog = text.rfind("client: ");
        ASSERT_NE(lastLog, std::string::npos);
        EXPECT_NE(text.find("\n[", lastLog), std::string::npos) << text.substr(lastLog);
    }
}

}  // namespace
