// Whole measurements with SPEED tasks against the loopback controller and
// collector, the speed test run by the stand-in of the speed-test client
// (lib/ffi/tests): the intermediate results, the speed sub-result in the
// posted report, a refused token, two speed tasks in one group, and a stop.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "HubRecorder.h"
#include "RunnerConfiguration.h"
#include "ZeptClientDouble.h"
#include "dto/ApiResponse.h"
#include "dto/MeasurementResultResponse.h"
#include "peers/ControllerPeer.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "support/TimeFactor.h"

using namespace tervane::measurement_library;
namespace vyl = tervane::vyl;
using namespace std::chrono_literals;
using tervane::testing::ControllerPeer;
using tervane::testing::HubRecorder;
using Resource = ControllerPeer::Resource;

namespace {

std::string documentWithToken(const std::string& fixture, const std::string& token) {
    std::ifstream in(ControllerPeer::fixture(fixture));
    std::stringstream text;
    text << in.rdbuf();
    std::string document = text.str();
    const std::string mark = "{{SPEED_TOKEN}}";
    for (auto at = document.find(mark); at != std::string::npos; at = document.find(mark)) {
        document.replace(at, mark.size(), token);
    }
    return document;
}

void configureFor(RunnerConfiguration& configuration, const ControllerPeer& peer) {
    configuration.controllerUrl = peer.controllerUrl();
    configuration.agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    configuration.useLogPattern = false;
}

std::optional<nlohmann::json> postedReport(const ControllerPeer& peer) {
    for (const auto& request : peer.requests()) {
        if (request.resource == Resource::Collector) return nlohmann::json::parse(request.body);
    }
    return std::nullopt;
}

void collect(const nlohmann::json& value, const std::string& type, std::vector<nlohmann::json>& found) {
    if (value.is_object()) {
        if (value.value("deserialize_type", "") == type) found.push_back(value);
        for (const auto& [key, member] : value.items()) collect(member, type, found);
    } else if (value.is_array()) {
        for (const auto& element : value) collect(element, type, found);
    }
}

std::vector<nlohmann::json> speedResultsOf(const nlohmann::json& report) {
    std::vector<nlohmann::json> found;
    collect(report, "speed_result", found);
    return found;
}

bool commandReported(const nlohmann::json& report) {
    return report.dump().find("after-the-speed-test") != std::string::npos;
}

class SpeedMeasurement : public ::testing::Test {
protected:
    void SetUp() override { zept_client_double::reset(); }
    void TearDown() override { zept_client_double::reset(); }

    std::unique_ptr<ApiResponse<MeasurementResultResponse>> measure(ControllerPeer& peer) {
        RunnerConfiguration configuration;
        configureFor(configuration, peer);
        return MeasurementExecutorService::get()->executeFullMeasurement(configuration, true, true, true);
    }

    HubRecorder hub;
};

TEST_F(SpeedMeasurement, SpeedTaskRunsInTheMeasurementAndItsResultIsReported) {
    ControllerPeer peer;
    peer.setControlDocumentText(documentWithToken("control-speed-task.json", "a-token"));
    ASSERT_NE(measure(peer), nullptr);

    // The server's "info" first, then every phase of the speed test in order.
    EXPECT_EQ(hub.phases(), (std::vector<std::string>{"info", "init", "rtt", "rtt", "download", "upload", "upload"}));
    const auto info = hub.intermediate().front();
    EXPECT_EQ(info.serverName, "Loopback speed server");
    EXPECT_EQ(info.serverLocation, "Here");
    EXPECT_TRUE(hub.errorTexts().empty());

    const auto seen = zept_client_double::observed();
    ASSERT_EQ(seen.configs.size(), 1u);
    EXPECT_EQ(seen.configs[0].host, "127.0.0.1");
    EXPECT_EQ(seen.configs[0].record.tcp_port, 8080);
    EXPECT_EQ(seen.configs[0].record.udp_port, 8081);
    EXPECT_EQ(seen.configs[0].record.use_tls, 0u);
    EXPECT_EQ(seen.configs[0].token, "a-token");

    const auto report = postedReport(peer);
    ASSERT_TRUE(report);
    EXPECT_TRUE(commandReported(*report));
    const auto speed = speedResultsOf(*report);
    ASSERT_EQ(speed.size(), 1u);
    EXPECT_EQ(speed[0].at("status"), "FINISHED");
    EXPECT_EQ(speed[0].at("bytes_download"), 12500000);
    EXPECT_EQ(speed[0].at("bytes_upload"), 6250000);
    EXPECT_EQ(speed[0].at("duration_rtt_tcp_ns"), 100000000);
    EXPECT_EQ(speed[0].at("download_raw_data").size(), 2u);
    EXPECT_EQ(speed[0].at("rtt_info").at("num_missing"), 1);
    EXPECT_EQ(speed[0].at("rtt_tcp_info").at("average_ns"), 15000000);
    const auto& connection = speed[0].at("connection_info");
    EXPECT_EQ(connection.at("address"), "127.0.0.1");
    EXPECT_EQ(connection.at("port"), 8080);
    EXPECT_EQ(connection.at("encrypted"), false);
    EXPECT_EQ(connection.at("download_stream_info").size(), 1u);
}

TEST_F(SpeedMeasurement, TwoSpeedTasksOfOneGroupTakeTurnsAndBothAreReported) {
    auto script = zept_client_double::cannedScript();
    script.progressGap = 20ms;
    zept_client_double::setScript(script);
    ControllerPeer peer;
    peer.setControlDocumentText(documentWithToken("control-two-speed-tasks.json", "a-token"));
    ASSERT_NE(measure(peer), nullptr);

    const auto seen = zept_client_double::observed();
    EXPECT_EQ(seen.runs, 2);
    EXPECT_EQ(seen.mostRunsAtOnce, 1);
    EXPECT_EQ(hub.phases(), (std::vector<std::string>{"info", "info", "init", "rtt", "rtt", "download", "upload",
                                                      "upload", "init", "rtt", "rtt", "download", "upload",
                                                      "upload"}));
    const auto report = postedReport(peer);
    ASSERT_TRUE(report);
    const auto speed = speedResultsOf(*report);
    ASSERT_EQ(speed.size(), 2u);
    std::set<std::string> addresses;
    for (const auto& result : speed) {
        addresses.insert(result.at("connection_info").at("address").get<std::string>());
        EXPECT_EQ(result.at("bytes_download"), 12500000);
    }
    EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.1", "localhost"}));
}

TEST_F(SpeedMeasurement, FailedSpeedTestsAreReportedAsErrorsAndTheRestGoesOn) {
    const struct {
        const char* name;
        const char* fixture;
        std::string token;
        std::string error;
        int inits;
    } cases[] = {
        {"a token the server refuses", "control-speed-task.json", "refused-token",
         zept_client_double::Script{}.refusalMessage, 1},
        {"no token", "control-speed-task.json", "", "no access token or secret key configured", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zept_client_double::reset();
        HubRecorder recorder;
        ControllerPeer peer;
        peer.setControlDocumentText(documentWithToken(c.fixture, c.token));
        ASSERT_NE(measure(peer), nullptr);
        EXPECT_EQ(recorder.errorTexts(), std::vector<std::string>{c.error});
        EXPECT_EQ(static_cast<int>(zept_client_double::observed().configs.size()), c.inits);
        const auto report = postedReport(peer);
        ASSERT_TRUE(report);
        EXPECT_TRUE(speedResultsOf(*report).empty());
        EXPECT_TRUE(commandReported(*report));
    }
}

TEST_F(SpeedMeasurement, AStopReachesTheRunningSpeedTestAndNothingIsPosted) {
    auto script = zept_client_double::cannedScript();
    script.runUntilStopped = true;
    zept_client_double::setScript(script);
    ControllerPeer peer;
    peer.setControlDocumentText(documentWithToken("control-speed-task.json", "a-token"));
    auto* executor = MeasurementExecutorService::get();
    RunnerConfiguration configuration;
    configureFor(configuration, peer);
    auto run = std::async(std::launch::async,
                          [&] { return executor->executeFullMeasurement(configuration, true, true, true); });
    ASSERT_TRUE(hub.waitForPhase("upload", 10s));

    const auto start = std::chrono::steady_clock::now();
    executor->stop();
    ASSERT_EQ(run.wait_for(tervane::testing::scaled(5s)), std::future_status::ready);
    // The speed test itself stops at once; what remains is the two system
    // samplers of the run, each of which finishes the second it has begun.
    EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(3s, 8s));
    EXPECT_EQ(run.get(), nullptr);
    EXPECT_FALSE(postedReport(peer));
    EXPECT_EQ(zept_client_double::observed().stoppedRuns, 1);
    EXPECT_TRUE(hub.errorTexts().empty());
}

}  // namespace
