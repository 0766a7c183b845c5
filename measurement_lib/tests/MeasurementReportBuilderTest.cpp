// The report a finished run posts: its result entries and the time-based
// result, with the public address from the loopback controller's IP echo.

#include "service/MeasurementReportBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RunnerConfiguration.h"
#include "StartMeasurementParameters.h"
#include "dto/LmapReportDto.h"
#include "peers/ControllerPeer.h"
#include "service/SysInfoCollector.h"
#include "tasks/EngineTaskResults.h"

namespace tervane::measurement_library {
namespace {

using testing::ControllerPeer;
using Fault = ControllerPeer::Fault;

constexpr const char* agentUuid = "5b7f1a3e-8c2d-4e6f-9a0b-1c2d3e4f5a6b";

std::vector<std::unique_ptr<TaskResult>> oneCommandResult() {
    auto result = std::make_unique<CommandLineTaskResult>();
    result->objective_task_type = "CMDLINE";
    result->status = "OK";
    result->result_string = "done";
    std::vector<std::unique_ptr<TaskResult>> results;
    results.push_back(std::move(result));
    return results;
}

RunSpan spanOfTwoAndAHalfSeconds() {
    RunSpan span;
    span.startTime = Poco::DateTime(2024, 5, 1, 12, 0, 0);
    span.endTime = Poco::DateTime(2024, 5, 1, 12, 0, 2);
    span.startMicros = 1'714'564'800'000'000;
    span.endMicros = span.startMicros + 2'500'000;
    return span;
}

TEST(MeasurementReportBuilder, FillsTheTimeBasedResultAndEveryEntry) {
    RunnerConfiguration configuration;
    configuration.agentUuid = agentUuid;
    configuration.resultTag = "lab";
    auto start = std::make_shared<StartMeasurementParameters>();
    GeoLocationDto where;
    where.latitude = 48.2;
    where.longitude = 16.4;
    start->initialGeoLocation = where;
    const RunSpan span = spanOfTwoAndAHalfSeconds();
    SysInfo sysInfo;
    // The sampler's stamps are wall-clock nanoseconds.
    sysInfo.cpuUsage.push_back({0.25f, span.startMicros * 1000 + 1'000'000'000});
    sysInfo.ramUsage.push_back({0.5f, span.startMicros * 1000 + 2'000'000'000});

    const auto report = MeasurementReportBuilder(configuration, start)
                            .build(oneCommandResult(), span, &sysInfo, TransparentJsonResult(R"({"note":1})"));

    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->agent_id, agentUuid);
    ASSERT_FALSE(report->result.empty());
    for (const auto& entry : report->result) {
        EXPECT_EQ(entry.tag, std::vector<std::string>{"lab"});
        ASSERT_NE(entry.extra_data, nullptr);
        EXPECT_EQ(entry.extra_data->result, R"({"note":1})");
    }
    const auto& timeBased = report->time_based_result;
    EXPECT_EQ(timeBased.start_time, "2024-05-01T12:00:00");
    EXPECT_EQ(timeBased.end_time, "2024-05-01T12:00:02");
    EXPECT_EQ(timeBased.duration_ns, 2'500'000'000u);
    ASSERT_EQ(timeBased.cpu_usage.size(), 1u);
    EXPECT_EQ(timeBased.cpu_usage[0].relative_time_ns, 1'000'000'000);
    ASSERT_EQ(timeBased.mem_usage.size(), 1u);
    EXPECT_EQ(timeBased.mem_usage[0].relative_time_ns, 2'000'000'000);
    ASSERT_EQ(timeBased.network_points_in_time.size(), 1u);
    EXPECT_EQ(timeBased.network_points_in_time[0].time, "2024-05-01T12:00:00");
    ASSERT_TRUE(timeBased.geo_locations.has_value());
    ASSERT_EQ(timeBased.geo_locations->size(), 1u);
    EXPECT_EQ(timeBased.geo_locations->front().latitude, 48.2);
    // No controller address among the start parameters: no echo is asked.
    EXPECT_FALSE(timeBased.agent_public_ipv4.has_value());
    EXPECT_FALSE(timeBased.agent_public_ipv6.has_value());
}

TEST(MeasurementReportBuilder, WithoutExtrasLeavesEntriesAndSeriesPlain) {
    RunnerConfiguration configuration;
    configuration.agentUuid = agentUuid;
    const auto report = MeasurementReportBuilder(configuration, nullptr)
                            .build(oneCommandResult(), spanOfTwoAndAHalfSeconds(), nullptr, TransparentJsonResult());
    ASSERT_NE(report, nullptr);
    for (const auto& entry : report->result) {
        EXPECT_TRUE(entry.tag.empty());
        EXPECT_EQ(entry.extra_data, nullptr);
    }
    EXPECT_TRUE(report->time_based_result.cpu_usage.empty());
    EXPECT_FALSE(report->time_based_result.geo_locations.has_value());
}

TEST(MeasurementReportBuilder, FilesThePublicAddressByItsFamily) {
    struct Case {
        const char* name;
        std::function<void(ControllerPeer&)> setUp;
        std::optional<std::string> ipv4;
        std::optional<std::string> ipv6;
    };
    const Case cases[] = {
        {"an IPv4 address", [](ControllerPeer& p) { p.setReportedIpAddress("203.0.113.9"); }, "203.0.113.9",
         std::nullopt},
        {"an IPv6 address", [](ControllerPeer& p) { p.setReportedIpAddress("2001:db8::7"); }, std::nullopt,
         "2001:db8::7"},
        {"an empty address", [](ControllerPeer& p) { p.setFault(Fault::NotFoundJson); }, std::nullopt, std::nullopt},
        {"no answer", [](ControllerPeer& p) { p.setFault(Fault::DropConnection); }, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer peer;
        c.setUp(peer);
        RunnerConfiguration configuration;
        configuration.agentUuid = agentUuid;
        auto start = std::make_shared<StartMeasurementParameters>();
        start->controllerUrl = peer.controllerUrl();

        const auto report = MeasurementReportBuilder(configuration, start)
                                .build(oneCommandResult(), spanOfTwoAndAHalfSeconds(), nullptr,
                                       TransparentJsonResult());

        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->time_based_result.agent_public_ipv4, c.ipv4);
        EXPECT_EQ(report->time_based_result.agent_public_ipv6, c.ipv6);
    }
}

}  // namespace
}  // namespace tervane::measurement_library
