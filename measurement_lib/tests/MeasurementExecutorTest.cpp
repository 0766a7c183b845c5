// A whole measurement over real sockets against the loopback controller and
// collector, with command-line tasks as the run's work.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "RunnerConfiguration.h"
#include "dto/ApiResponse.h"
#include "dto/MeasurementResultResponse.h"
#include "helper/FileHelper.h"
#include "peers/ControllerPeer.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "support/RecordingChannel.h"
#include "support/TempDir.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::ControllerPeer;
using tervane::testing::ScopedLogCapture;
using tervane::testing::TempDir;
using Resource = ControllerPeer::Resource;

namespace {

std::unique_ptr<RunnerConfiguration> configurationFor(const ControllerPeer& peer) {
    auto configuration = std::make_unique<RunnerConfiguration>();
    configuration->controllerUrl = peer.controllerUrl();
    configuration->useLogPattern = false;
    configuration->logLevel = 6;
    return configuration;
}

std::vector<Resource> resourcesOf(const ControllerPeer& peer) {
    std::vector<Resource> out;
    for (const auto& request : peer.requests()) out.push_back(request.resource);
    return out;
}

std::optional<nlohmann::json> postedReport(const ControllerPeer& peer) {
    for (const auto& request : peer.requests()) {
        if (request.resource == Resource::Collector) return nlohmann::json::parse(request.body);
    }
    return std::nullopt;
}

ControllerPeer::Options withDocument(const std::string& fixture) {
    ControllerPeer::Options options;
    options.controlDocumentFile = ControllerPeer::fixture(fixture);
    return options;
}

TEST(MeasurementExecutor, RegistersFetchesRunsAndPostsTheReport) {
    ControllerPeer peer(withDocument("demo-control.json"));
    TempDir dir;
    auto configuration = configurationFor(peer);
    configuration->agentUuidFile = (dir / "agent").string();

    auto answer = MeasurementExecutorService::get()->executeFullMeasurement(*configuration, true, true, true);

    ASSERT_NE(answer, nullptr);
    const auto collector = peer.lastCollectorAnswer();
    EXPECT_EQ(answer->data.uuid, collector.at("uuid"));
    EXPECT_EQ(answer->data.open_data_uuid, collector.at("open_data_uuid"));
    EXPECT_EQ(resourcesOf(peer),
              (std::vector<Resource>{Resource::Registration, Resource::ControlDocument, Resource::Collector}));

    // The identifier the controller handed out is the run's and is stored in its file.
    ASSERT_EQ(peer.issuedAgentUuids().size(), 1u);
    EXPECT_EQ(configuration->agentUuid, peer.issuedAgentUuids().front());
    EXPECT_EQ(FileHelper::readFromFile((dir / "agent").string()), configuration->agentUuid);

    const auto report = postedReport(peer);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->at("agent-id"), configuration->agentUuid);
    // Every command of the document ran and was reported, with its output.
    const std::string text = report->dump();
    for (const char* output : {"slept one second", "\"result_string\""}) {
        EXPECT_NE(text.find(output), std::string::npos) << output;
    }
    int commands = 0;
    for (const auto& entry : report->at("result")) {
        for (const auto& sub : entry.at("results")) {
            if (!sub.contains("results")) continue;
            for (const auto& result : sub.at("results")) {
                if (result.is_object() && result.value("objective_task_type", "") == "CMDLINE") ++commands;
            }
        }
    }
    EXPECT_EQ(commands, 5);
    EXPECT_FALSE(report->at("time_based_result").at("start_time").get<std::string>().empty());
}

TEST(MeasurementExecutor, KnownAgentIsNotRegisteredAgain) {
    ControllerPeer peer(withDocument("demo-control.json"));
    auto configuration = configurationFor(peer);
    configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    ASSERT_NE(MeasurementExecutorService::get()->executeFullMeasurement(*configuration, true, true, true), nullptr);
    EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::ControlDocument, Resource::Collector}));
}

TEST(MeasurementExecutor, DocumentFromAFileWithTheControllerDisallowedAsksTheControllerNothing) {
    ControllerPeer peer;
    RunnerConfiguration configuration;
    configuration.agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    configuration.lmapControlDtoFile = ControllerPeer::fixture("control-internal-cmd.json").string();
    configuration.overrideCollectorUrl = peer.collectorUrl();
    configuration.useLogPattern = false;
    auto answer = MeasurementExecutorService::get()->executeFullMeasurement(configuration, true, false, false);
    ASSERT_NE(answer, nullptr);
    EXPECT_FALSE(answer->data.uuid.empty());
    EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::Collector}));
}

TEST(MeasurementExecutor, StopDuringTheTasksEndsTheRunWithoutAReport) {
    ControllerPeer peer(withDocument("control-slow-cmd.json"));
    auto configuration = configurationFor(peer);
    configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    auto* executor = MeasurementExecutorService::get();
    auto run = std::async(std::launch::async,
                          [&] { return executor->executeFullMeasurement(*configuration, true, true, true); });
    ASSERT_TRUE(peer.waitForRequests(1, 10s));
    std::this_thread::sleep_for(500ms);  // the first group's command is running now

    // A second measurement while this one runs is refused at once.
    RunnerConfiguration second;
    second.controllerUrl = peer.controllerUrl();
    EXPECT_EQ(executor->executeFullMeasurement(second, false, true, true), nullptr);

    executor->stop();
    EXPECT_EQ(run.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(run.get(), nullptr);
    EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::ControlDocument}));

    // The next measurement starts afresh.
    peer.clearRequests();
    peer.setControlDocumentFile(ControllerPeer::fixture("demo-control.json"));
    EXPECT_NE(executor->executeFullMeasurement(*configuration, true, true, true), nullptr);
}

// A stop while the document is still on its way is kept for that run.
TEST(MeasurementExecutor, StopWhileTheDocumentLoadsStartsNoTaskAndPostsNothing) {
    ControllerPeer peer(withDocument("demo-control.json"));
    peer.setSlowDelay(1500ms);
    peer.setFault(Resource::ControlDocument, ControllerPeer::Fault::Slow);
    auto configuration = configurationFor(peer);
    configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    ScopedLogCapture taskLog("BaseTask");
    auto* executor = MeasurementExecutorService::get();
    auto run = std::async(std::launch::async,
                          [&] { return executor->executeFullMeasurement(*configuration, true, true, true); });
    ASSERT_TRUE(peer.waitForRequests(1, 10s));
    executor->stop();
    ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(run.get(), nullptr);
    EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::ControlDocument}));
    EXPECT_FALSE(taskLog->containsSubstring("Starting task"));
}

TEST(MeasurementExecutor, ControllerFailuresEndTheRunWithTheirErrorsAndPostNothing) {
    struct Case {
        const char* name;
        std::optional<ControllerPeer::Fault> fault;
        const char* fixture;
        const char* error;
    };
    const Case cases[] = {
        {"500 page", ControllerPeer::Fault::ServerErrorHtml, "demo-control.json",
         "No lmap control dto loaded. Refusing measurement execution"},
        {"malformed JSON", ControllerPeer::Fault::MalformedJson, "demo-control.json",
         "No lmap control dto loaded. Refusing measurement execution"},
        {"dropped connection", ControllerPeer::Fault::DropConnection, "demo-control.json",
         "No lmap control dto loaded. Refusing measurement execution"},
        {"no tasks", std::nullopt, "control-no-tasks.json", "No valid tasks found. No measurements executed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer peer(withDocument(c.fixture));
        if (c.fault) peer.setFault(Resource::ControlDocument, *c.fault);
        auto configuration = configurationFor(peer);
        configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
        try {
            MeasurementExecutorService::get()->executeFullMeasurement(*configuration, true, true, true);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::ControlDocument}));
    }
}

TEST(MeasurementExecutor, ControllerTimeOutIsAFailedLoad) {
    ControllerPeer peer(withDocument("demo-control.json"));
    peer.setSlowDelay(12000ms);
    peer.setFault(Resource::ControlDocument, ControllerPeer::Fault::Slow);
    auto configuration = configurationFor(peer);
    configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    EXPECT_THROW(MeasurementExecutorService::get()->executeFullMeasurement(*configuration, true, true, true),
                 std::runtime_error);
    peer.stop();
    EXPECT_EQ(resourcesOf(peer), (std::vector<Resource>{Resource::ControlDocument}));
}

TEST(MeasurementExecutor, FormatsTimesWithoutZone) {
    EXPECT_EQ(MeasurementExecutorService::get()->formatDateTimeWithoutTimezone(Poco::DateTime(2024, 5, 1, 12, 0, 0)),
              "2024-05-01T12:00:00");
}

}  // namespace
