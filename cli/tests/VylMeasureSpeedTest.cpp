// vyl-measure run as its own process with a control document that holds a
// SPEED task: the speed test runs through the speed-test client library
// against the loopback measurement server, over plain TCP and over TLS
// (verified against a CA made for the test), and its result is posted with
// the rest of the report. The measurement server checks the access token
// with a secret of its own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/ControllerPeer.h"
#include "peers/MeasurementPeer.h"
#include "peers/TestCertificates.h"
#include "shared/tokenhelper/ZeptToken.h"
#include "support/FakeProgram.h"
#include "support/TempDir.h"
#include "SummaryLine.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tervane::testing::ChildProcess;
using tervane::testing::ControllerPeer;
using tervane::testing::MeasurementPeer;
using tervane::testing::outcomeOf;
using tervane::testing::readWholeFile;

constexpr const char* agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
constexpr const char* serverSecret = "speed-server-secret";

std::string tokenFrom(const std::string& secret) {
    return shared::tokenhelper::ZeptToken::from_secret(secret).value().to_string();
}

// The SPEED and QOS tasks of the fixture, the SPEED task pointed at `server`, its upload
// `uploadSeconds` long.
std::string speedDocument(const MeasurementPeer& server, bool encryption, const std::string& token,
                          const char* uploadSeconds = "1") {
    std::ifstream in(ControllerPeer::fixture("control-speed-task.json"));
    json document = json::parse(in);
    for (auto& task : document.at("tasks")) {
        if (task.at("name") != "SPEED") continue;
        const json values = {{"server_addr", encryption ? "localhost" : "127.0.0.1"},
                             {"server_port", std::to_string(server.port())},
                             {"server_port_udp", std::to_string(server.udpPort())},
                             {"encryption", encryption ? "true" : "false"},
                             {"auth_token", token}};
        for (auto& option : task.at("option")) {
            if (values.contains(option.at("name"))) option["value"] = values.at(option.at("name").get<std::string>());
        }
        task.at("option").push_back(
            {{"name", "download_duration_seconds"}, {"value", "1"}, {"measurement-parameters", nullptr}});
        task.at("option").push_back(
            {{"name", "upload_duration_seconds"}, {"value", uploadSeconds}, {"measurement-parameters", nullptr}});
    }
    return document.dump();
}

std::optional<json> postedReport(const ControllerPeer& peer) {
    for (const auto& request : peer.requests()) {
        if (request.resource == ControllerPeer::Resource::Collector) return json::parse(request.body);
    }
    return std::nullopt;
}

std::vector<json> speedResults(const json& report) {
    std::vector<json> found;
    for (const auto& entry : report.at("result")) {
        for (const auto& sub : entry.at("results")) {
            if (sub.value("deserialize_type", "") == "speed_result") found.push_back(sub);
        }
    }
    return found;
}

// The phases of the "[speed]" lines, each once, in the order they first came;
// `backwards` tells whether a phase came back after a later one, `lines`
// counts the lines.
std::vector<std::string> phasesOf(const std::string& output, bool& backwards, std::size_t* lines = nullptr) {
    std::vector<std::string> phases;
    backwards = false;
    std::istringstream stream(output);
    if (lines != nullptr) *lines = 0;
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind("[speed] ", 0) != 0) continue;
        if (lines != nullptr) ++*lines;
        std::string phase = line.substr(8, line.find(' ', 8) - 8);
        if (phase == "server") phase = "info";
        if (phases.empty() || phases.back() != phase) {
            if (std::find(phases.begin(), phases.end(), phase) != phases.end()) backwards = true;
            phases.push_back(phase);
        }
    }
    return phases;
}

uint64_t bytes(const json& traffic, const char* direction) { return traffic.value(direction, uint64_t{0}); }

// A figure of the result, written as a number or as the text of one.
uint64_t figure(const json& value) {
    return value.is_string() ? std::stoull(value.get<std::string>()) : value.get<uint64_t>();
}

// vyl-measure run against `controller` with `environment` ("NAME=VALUE", loopback's interface
// among them) until it ends, within 90 s: its exit status (none if it had to be stopped) and
// its output.
struct Finished {
    std::optional<int> status;
    std::string output;
};
Finished runAgainst(const ControllerPeer& controller, std::vector<std::string> environment) {
    tervane::testing::TempDir directory("vyl-measure-speed-");
    const auto log = directory / "out.log";
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {VYL_MEASURE, "--controller", controller.controllerUrl(), "--agent-uuid", agentUuid});
    ChildProcess run(argv, log);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (run.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    run.stop();
    return {run.exitStatus(), readWholeFile(log)};
}

std::string decimals(double value, int places) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return text;
}

// The figures that the summary's outcome of a finished speed test and its last progress line
// show are those of its report: each rate its bytes over its duration in Mbit/s (one decimal,
// from a rate the client rounds down to whole bits per second), the round trip the TCP median
// in the outcome and the TCP mean on the progress line.
void expectFiguresOfTheReport(const std::string& output, const std::string& outcome, const json& result) {
    std::smatch shown;
    ASSERT_TRUE(std::regex_match(outcome, shown,
                                 std::regex("finished: download ([0-9.]+) Mbit/s, upload ([0-9.]+) Mbit/s, "
                                            "RTT ([0-9.]+) ms \\(TCP, median\\)")))
        << outcome;
    const auto mbits = [&result](const char* bytes, const char* duration) {
        return static_cast<double>(figure(result.at(bytes))) * 8e3 / static_cast<double>(figure(result.at(duration)));
    };
    const double down = mbits("bytes_download", "duration_download_ns");
    const double up = mbits("bytes_upload", "duration_upload_ns");
    EXPECT_NEAR(std::stod(shown[1]), down, 0.05 + down * 1e-6) << outcome;
    EXPECT_NEAR(std::stod(shown[2]), up, 0.05 + up * 1e-6) << outcome;
    const json& rtt = result.at("rtt_tcp_info");
    EXPECT_EQ(shown[3].str(), decimals(static_cast<double>(figure(rtt.at("rtt_med_ns"))) / 1e6, 3)) << outcome;

    // Each phase's last line has that phase's own figure, and none of an earlier phase.
    const auto lastLine = [&output](const std::string& phase) {
        const auto at = output.rfind("\n[speed] " + phase + " ");
        return at == std::string::npos ? std::string() : output.substr(at + 1, output.find('\n', at + 1) - at - 1);
    };
    std::smatch progress;
    const std::string rttLine = lastLine("rtt");
    ASSERT_TRUE(std::regex_match(rttLine, progress, std::regex("\\[speed\\] rtt [0-9]+%  rtt ([0-9.]+) ms"))) << output;
    EXPECT_EQ(progress[1].str(), decimals(static_cast<double>(figure(rtt.at("rtt_avg_ns"))) / 1e6, 1)) << rttLine;
    const std::string downLine = lastLine("download");
    ASSERT_TRUE(std::regex_match(downLine, progress, std::regex("\\[speed\\] download [0-9]+%  down ([0-9.]+) Mbit/s")))
        << output;
    EXPECT_EQ(progress[1].str(), shown[1].str()) << downLine;
    const std::string upLine = lastLine("upload");
    ASSERT_TRUE(std::regex_match(upLine, progress, std::regex("\\[speed\\] upload 100%  up ([0-9.]+) Mbit/s"))) << output;
    EXPECT_EQ(progress[1].str(), shown[2].str()) << upLine;
}

TEST(VylMeasureSpeed, SpeedTaskAgainstTheMeasurementServerIsMeasuredAndReported) {
    static tervane::testing::TestCertificates certificates;
    struct Case {
        const char* name;
        bool encryption;
        std::string token;
        const char* error;    // the start of the error line of a failed speed test
        const char* outcome;  // the start of its outcome in the summary
        MeasurementPeer::Knobs knobs = {};
    };
    // A server that takes the initialisation and refuses every test that follows it.
    MeasurementPeer::Knobs refuseEveryTest;
    using Request = MeasurementPeer::Request;
    for (Request request : {Request::DownlinkPretest, Request::RttTcp, Request::DownlinkTest, Request::UplinkPretest,
                            Request::UplinkTest}) {
        refuseEveryTest.faults.push_back({request, false, MeasurementPeer::Fault::ErrorAnswer, "no tests today"});
    }
    refuseEveryTest.udpDropAll = true;
    const Case cases[] = {
        {"plain TCP", false, tokenFrom(serverSecret), nullptr, "finished: download "},
        {"TLS verified against the test CA", true, tokenFrom(serverSecret), nullptr, "finished: download "},
        {"a token of another secret", false, tokenFrom("another-secret"),
         "[error] invalid token (the server refused the access token given)\n",
         "failed: invalid token (the server refused the access token given)"},
        {"a token that is no token", false, "not-a-token", "[error] token contains invalid UUID\n",
         "failed: token contains invalid UUID"},
        {"every test refused after the initialisation", false, tokenFrom(serverSecret),
         "[error] no phase of the speed test gave figures: ", "failed: no phase of the speed test gave figures: ",
         refuseEveryTest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementPeer::Options serverOptions;
        serverOptions.secret = serverSecret;
        serverOptions.knobs = c.knobs;
        if (c.encryption) {
            serverOptions.transport = MeasurementPeer::Transport::Tls;
            serverOptions.tls = certificates.server();
        }
        MeasurementPeer server(serverOptions);
        ControllerPeer controller;
        controller.setControlDocumentText(speedDocument(server, c.encryption, c.token));

        // The traffic of a loopback speed test goes over "lo".
        const auto [status, output] =
            runAgainst(controller, {"SSL_CERT_FILE=" + certificates.caFile(), "VYL_ACTIVE_INTERFACE=lo"});
        ASSERT_TRUE(status.has_value()) << output;
        // The report is taken either way; without the speed test's figures, as one that failed.
        EXPECT_EQ(*status, c.error == nullptr ? 0 : 3) << output;
        EXPECT_EQ(output.find(c.token), std::string::npos) << "the token reached the output";
        const auto outcome = outcomeOf(output, "SPEED");
        ASSERT_TRUE(outcome.has_value()) << output;
        EXPECT_EQ(outcome->rfind(c.outcome, 0), 0U) << *outcome;
        EXPECT_EQ(outcomeOf(output, "CMD 9001"), "finished: exit code 0") << output;

        const auto report = postedReport(controller);
        ASSERT_TRUE(report.has_value()) << output;
        // The rest of the run goes on: the command-line task is reported either way.
        EXPECT_NE(report->dump().find("after-the-speed-test"), std::string::npos);
        const auto speed = speedResults(*report);
        bool backwards = false;
        std::size_t speedLines = 0;
        const auto phases = phasesOf(output, backwards, &speedLines);
        if (c.error != nullptr) {
            EXPECT_NE(output.find(c.error), std::string::npos) << output;
            EXPECT_TRUE(speed.empty()) << report->dump(1);
            if (c.knobs.faults.empty()) {  // refused at the initialisation: no phase began
                EXPECT_EQ(std::find(phases.begin(), phases.end(), "download"), phases.end()) << output;
            }
            continue;
        }
        EXPECT_EQ(output.find("[error]"), std::string::npos) << output;
        EXPECT_EQ(phases, (std::vector<std::string>{"info", "init", "rtt", "download", "upload"})) << output;
        EXPECT_FALSE(backwards) << output;
        // Its output is no terminal: one line per phase, each with the figures it measured.
        EXPECT_EQ(speedLines, phases.size()) << output;
        EXPECT_NE(output.find("[speed] upload 100%"), std::string::npos) << output;
        EXPECT_NE(output.find("[speed] download "), std::string::npos) << output;
        EXPECT_NE(outcome->find(" Mbit/s, upload "), std::string::npos) << *outcome;
        EXPECT_NE(outcome->find(" Mbit/s, RTT "), std::string::npos) << *outcome;

        ASSERT_EQ(speed.size(), 1U) << report->dump(1);
        const json& result = speed[0];
        EXPECT_EQ(result.at("status"), "FINISHED");
        EXPECT_GT(figure(result.at("bytes_download")), 0U);
        EXPECT_GT(figure(result.at("bytes_upload")), 0U);
        EXPECT_GT(figure(result.at("duration_download_ns")), 0U) << result.dump(1);
        EXPECT_GT(figure(result.at("rtt_tcp_info").at("average_ns")), 0U);
        EXPECT_FALSE(result.at("download_raw_data").empty());
        expectFiguresOfTheReport(output, *outcome, result);
        const json& connection = result.at("connection_info");
        EXPECT_EQ(connection.at("port"), server.port());
        EXPECT_EQ(connection.at("encrypted"), c.encryption);

        // The traffic of the interface, booked by the phase it came in.
        ASSERT_TRUE(connection.contains("agent_interface_download_measurement_traffic")) << connection.dump(1);
        ASSERT_TRUE(connection.contains("agent_interface_upload_measurement_traffic")) << connection.dump(1);
        const json& down = connection.at("agent_interface_download_measurement_traffic");
        const json& up = connection.at("agent_interface_upload_measurement_traffic");
        const json& total = connection.at("agent_interface_total_traffic");
        EXPECT_GE(bytes(down, "bytes_rx"), figure(result.at("bytes_download")));
        EXPECT_GE(bytes(up, "bytes_tx"), figure(result.at("bytes_upload")));
        EXPECT_GE(bytes(total, "bytes_rx"), bytes(down, "bytes_rx") + bytes(up, "bytes_rx"));
    }
}

// A speed test whose upload failed keeps the download and the round trip in its result, but it
// did not finish: the summary says so first, does not count it, and the run ends with 3. Its
// progress shows the upload as failed, not at 100 % with a rate: neither the download's (an
// upload refused at once) nor the upload's own from before it failed. The report the collector
// gets holds the speed result as far as it got: FINISHED, without an error message, without a
// member of the upload and without upload samples.
TEST(VylMeasureSpeed, ASpeedTaskThatLostAPhaseIsReportedButNotFinished) {
    using Request = MeasurementPeer::Request;
    using Fault = MeasurementPeer::Fault;
    struct Case {
        const char* name;
        MeasurementPeer::FaultRule fault;
        const char* cause;  // the upload's, as the summary names it
        const char* uploadSeconds;
    };
    const Case cases[] = {
        {"refused before it measured", {Request::UplinkTest, false, Fault::ErrorAnswer, "refused by the test server"},
         "refused by the test server", "1"},
        // The completed notification has half the bytes of the one before; by then an upload of
        // 2 s has shown its rate on its progress records.
        {"failed after it measured a while", {Request::UplinkTest, true, Fault::Backwards},
         "the server's uplink figures went backwards", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementPeer::Options serverOptions;
        serverOptions.secret = serverSecret;
        serverOptions.knobs.faults.push_back(c.fault);
        MeasurementPeer server(serverOptions);
        ControllerPeer controller;
        controller.setControlDocumentText(speedDocument(server, false, tokenFrom(serverSecret), c.uploadSeconds));

        const auto [status, output] = runAgainst(controller, {"VYL_ACTIVE_INTERFACE=lo"});
        ASSERT_TRUE(status.has_value()) << output;
        EXPECT_EQ(*status, 3) << output;
        EXPECT_NE(output.find("\nTasks: 1 of 2 finished\n"), std::string::npos) << output;
        const auto outcome = outcomeOf(output, "SPEED");
        ASSERT_TRUE(outcome.has_value()) << output;
        EXPECT_EQ(outcome->rfind(std::string("failed: phases without figures: upload (") + c.cause +
                                     "); measured: download ",
                                 0),
                  0U)
            << *outcome;
        EXPECT_NE(outcome->find(" Mbit/s, RTT "), std::string::npos) << *outcome;
        EXPECT_EQ(outcome->find("upload "), outcome->find("upload (")) << "an upload figure: " << *outcome;
        EXPECT_EQ(outcomeOf(output, "CMD 9001"), "finished: exit code 0") << output;
        EXPECT_NE(output.find("\n[speed] upload failed\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("[speed] upload 100%"), std::string::npos) << output;
        EXPECT_NE(output.find("\n[speed] download "), std::string::npos) << output;

        const auto report = postedReport(controller);
        ASSERT_TRUE(report.has_value()) << output;
        const auto speed = speedResults(*report);
        ASSERT_EQ(speed.size(), 1U) << report->dump(1);
        const json& result = speed[0];
        EXPECT_EQ(result.at("status"), "FINISHED") << result.dump(1);
        EXPECT_FALSE(result.contains("error_message")) << result.dump(1);
        EXPECT_GT(figure(result.at("bytes_download")), 0U) << result.dump(1);
        EXPECT_GT(figure(result.at("duration_download_ns")), 0U) << result.dump(1);
        EXPECT_FALSE(result.at("download_raw_data").empty()) << result.dump(1);
        EXPECT_GT(figure(result.at("rtt_tcp_info").at("average_ns")), 0U) << result.dump(1);
        for (const char* member : {"bytes_upload", "bytes_upload_including_slow_start", "duration_upload_ns",
                                   "relative_start_time_upload_ns", "relative_end_time_ns"}) {
            EXPECT_FALSE(result.contains(member)) << member << "\n" << result.dump(1);
        }
        EXPECT_TRUE(result.at("upload_raw_data").empty()) << result.dump(1);
        const json& connection = result.at("connection_info");
        for (const char* member : {"requested_num_streams_upload", "actual_num_streams_upload", "upload_stream_info"}) {
            EXPECT_FALSE(connection.contains(member)) << member << "\n" << connection.dump(1);
        }
        EXPECT_TRUE(connection.contains("download_stream_info")) << connection.dump(1);
    }
}

// The controller peer's own document points its SPEED task at the measurement
// server it is told of and signs the task's token with the server's key; a
// key that is not the server's gets the token refused.
TEST(VylMeasureSpeed, TheControllerPeerSignsTheSpeedTasksTokenWithTheServersKey) {
    struct Case {
        const char* name;
        std::string controllerKey;
        const char* token;    // the server's verdict in its record
        const char* outcome;  // the start of the SPEED task's outcome in the summary
        int status;
    };
    const Case cases[] = {
        {"the server's key", serverSecret, "accepted", "finished: download ", 0},
        // The only task gave no result: nothing is posted.
        {"another key", "not-the-servers-key", "invalid", "failed: invalid token", 1},
    };
    // The document controller-peer serves by default, its speed test shortened
    // to a second per direction and without its command-line tasks.
    std::ifstream in(ControllerPeer::fixture("controller-peer-speed.json"));
    json document = json::parse(in);
    json tasks = json::array();
    for (auto& task : document.at("tasks")) {
        if (task.at("name") != "SPEED") continue;
        for (auto& option : task.at("option")) {
            if (option.at("name").get<std::string>().ends_with("_duration_seconds")) option["value"] = "1";
        }
        tasks.push_back(task);
    }
    document["tasks"] = tasks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementPeer::Options serverOptions;
        serverOptions.secret = serverSecret;
        MeasurementPeer server(serverOptions);
        ControllerPeer::Options controllerOptions;
        controllerOptions.speedServerPort = server.port();
        controllerOptions.speedServerUdpPort = server.udpPort();
        controllerOptions.speedSecret = c.controllerKey;
        ControllerPeer controller(controllerOptions);
        controller.setControlDocumentText(document.dump());

        const auto [status, output] = runAgainst(controller, {"VYL_ACTIVE_INTERFACE=lo"});
        ASSERT_TRUE(status.has_value()) << output;
        EXPECT_EQ(*status, c.status) << output;
        const auto outcome = outcomeOf(output, "SPEED");
        ASSERT_TRUE(outcome.has_value()) << output;
        EXPECT_EQ(outcome->rfind(c.outcome, 0), 0U) << *outcome;
        std::vector<std::string> verdicts;
        for (const auto& record : server.records()) {
            if (record.at("event") == "init") verdicts.push_back(record.at("token"));
        }
        ASSERT_FALSE(verdicts.empty()) << output;
        for (const auto& verdict : verdicts) EXPECT_EQ(verdict, c.token);
    }
}

}  // namespace
