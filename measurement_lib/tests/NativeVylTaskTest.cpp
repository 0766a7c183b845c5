// The speed task over the stand-in of the speed-test client (lib/ffi/tests):
// the configuration record, the progress records as intermediate results, the
// failures, the stop and the time-out, and two speed tasks at once.

#include "tasks/NativeVylTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "EngineTaskTesting.h"
#include "HubRecorder.h"
#include "ZeptClientDouble.h"
#include "service/Log.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/VylTaskResult.h"
#include "support/TimeFactor.h"

namespace tervane::measurement_library {
namespace {

using engine_testing::Failure;
using engine_testing::failureOf;
using namespace std::chrono_literals;
using tervane::testing::HubRecorder;

VylTaskConfiguration speedConfiguration() {
    VylTaskConfiguration configuration;
    configuration.host = "127.0.0.1";
    configuration.port = 8080;
    configuration.port_udp = 8081;
    configuration.use_tls = false;
    configuration.auth_token = "a-token";
    configuration.download_duration_seconds = 7;
    configuration.upload_duration_seconds = 8;
    configuration.qos_test_uid = "77";
    return configuration;
}

class NativeVylTaskTest : public ::testing::Test {
protected:
    void SetUp() override { zept_client_double::reset(); }
    void TearDown() override { zept_client_double::reset(); }

    HubRecorder hub;
};

TEST_F(NativeVylTaskTest, ConfigurationRecordFollowsTheTaskConfiguration) {
    VylTaskConfiguration configuration = speedConfiguration();
    configuration.use_tls = true;
    configuration.skip_certificate_validation = true;
    // The highest port passes whole; what lies beyond it never reaches the
    // configuration (TaskConfigurationConversionTest).
    configuration.port = 65535;
    zept_client_config_t record = NativeVylTask::configRecord(configuration);
    EXPECT_STREQ(record.host, "127.0.0.1");
    EXPECT_EQ(record.tcp_port, 65535);
    EXPECT_EQ(record.udp_port, 8081);
    EXPECT_EQ(record.use_tls, 1u);
    EXPECT_EQ(record.skip_certificate_validation, 1u);
    EXPECT_EQ(record.progress_interval_ms, 200u);
    EXPECT_EQ(record.rtt_tcp_enabled + record.rtt_udp_enabled + record.downlink_enabled + record.uplink_enabled, 4u);
    EXPECT_EQ(record.allow_zero_downlink_pretest + record.allow_zero_uplink_pretest, 0u);
    EXPECT_EQ(record.rtt_tcp_payload_size, 5u);
    EXPECT_EQ(record.rtt_tcp_num_pings, 10u);
    EXPECT_EQ(record.rtt_tcp_delay_ms, 10u);
    EXPECT_EQ(record.rtt_tcp_timeout_s, 10u);
    EXPECT_EQ(record.rtt_udp_payload_size, 32u);
    EXPECT_EQ(record.rtt_udp_num_pings, 500u);
    EXPECT_EQ(record.rtt_udp_delay_ms, 10u);
    EXPECT_EQ(record.rtt_udp_timeout_s, 10u);
    EXPECT_EQ(record.downlink_pretest_duration_s, 3u);
    EXPECT_EQ(record.downlink_duration_s, 7u);
    EXPECT_EQ(record.downlink_connections, 4);
    EXPECT_EQ(record.uplink_pretest_duration_s, 3u);
    EXPECT_EQ(record.uplink_duration_s, 8u);
    EXPECT_EQ(record.uplink_connections, 4);
    EXPECT_STREQ(record.token, "a-token");
    EXPECT_EQ(record.secret_key, nullptr);
    EXPECT_EQ(record.ipv4_only + record.ipv6_only, 0u);

    configuration.perform_rtt = false;
    configuration.perform_upload = false;
    configuration.auth_token.clear();
    record = NativeVylTask::configRecord(configuration);
    EXPECT_EQ(record.rtt_tcp_enabled, 0u);
    EXPECT_EQ(record.rtt_udp_enabled, 0u);
    EXPECT_EQ(record.downlink_enabled, 1u);
    EXPECT_EQ(record.uplink_enabled, 0u);
    // An empty token is absent, never an empty text.
    EXPECT_EQ(record.token, nullptr);
}

zept_client_measurement_status_t status(uint32_t phase, float phaseProgress, float totalProgress,
                                        uint64_t rttTcpNs = 0, float downlinkBps = 0, float uplinkBps = 0) {
    zept_client_measurement_status_t record{};
    record.phase = phase;
    record.phase_progress = phaseProgress;
    record.total_progress = totalProgress;
    record.rtt_tcp_avg_ns = rttTcpNs;
    record.rtt_udp_avg_ns = 99;  // never read
    record.downlink_bps = downlinkBps;
    record.uplink_bps = uplinkBps;
    return record;
}

TEST_F(NativeVylTaskTest, ProgressRecordsBecomeIntermediateResultsOfFourPhases) {
    struct Case {
        zept_client_measurement_status_t record;
        const char* phase;
        int32_t phaseNumber;
        float phaseProgress;
        float totalProgress;
        uint64_t rttNs;
        uint64_t dlBps;
        uint64_t ulBps;
    };
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {status(0, 10, 1), "init", 0, 0.1F, 0.01F, 0, 0, 0},
        {status(1, 50, 5), "init", 0, 0.5F, 0.05F, 0, 0, 0},
        {status(2, 50, 20, 15000000), "rtt", 1, 0.25F, 0.2F, 15000000, 0, 0},
        // No average in this record: the earlier one stays.
        {status(2, 100, 25, 0), "rtt", 1, 0.5F, 0.25F, 15000000, 0, 0},
        {status(3, 50, 30), "rtt", 1, 0.75F, 0.3F, 15000000, 0, 0},
        {status(4, 50, 50, 0, 123456789.0F), "download", 2, 0.5F, 0.5F, 15000000, 123456792, 0},
        // A downlink rate of zero is kept as measured.
        {status(4, 60, 55, 0, 0), "download", 2, 0.6F, 0.55F, 15000000, 0, 0},
        {status(4, 70, 56, 0, 2e6F), "download", 2, 0.7F, 0.56F, 15000000, 2000000, 0},
        {status(5, 50, 70), "upload", 3, 0.25F, 0.7F, 15000000, 2000000, 0},
        {status(6, 50, 90, 0, 0, 5e7F), "upload", 3, 0.75F, 0.9F, 15000000, 2000000, 50000000},
        // Rates that no cast can take: none, never an undefined conversion.
        {status(6, 100, 100, 0, 0, nan), "upload", 3, 1.0F, 1.0F, 15000000, 2000000, 0},
        {status(6, 100, 100, 0, 0, -5), "upload", 3, 1.0F, 1.0F, 15000000, 2000000, 0},
        {status(6, 100, 100, 0, 0, 1e30F), "upload", 3, 1.0F, 1.0F, 15000000, 2000000, UINT64_MAX},
        {status(7, 40, 100), "init", 0, 0.4F, 1.0F, 15000000, 2000000, UINT64_MAX},
        {status(1000, 40, 100), "init", 0, 0.4F, 1.0F, 15000000, 2000000, UINT64_MAX},
    };
    for (const auto& c : cases) NativeVylTask::engineProgressCallback(&c.record);
    const auto records = hub.intermediate();
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = records[i];
        const auto& c = cases[i];
        EXPECT_EQ(r.currentPhase, c.phase);
        EXPECT_EQ(r.currentPhaseNum, c.phaseNumber);
        EXPECT_EQ(r.numPhases, 4);
        EXPECT_FLOAT_EQ(r.phaseProgress, c.phaseProgress);
        EXPECT_FLOAT_EQ(r.totalProgress, c.totalProgress);
        EXPECT_EQ(r.rttAvgNs, c.rttNs);
        EXPECT_EQ(r.dlAvgBps, c.dlBps);
        EXPECT_EQ(r.ulAvgBps, c.ulBps);
        // Documented as always false, the pretests' records (phases 1 and 5) included.
        EXPECT_FALSE(r.isPretest);
        EXPECT_TRUE(r.serverName.empty() && r.serverLocation.empty() && r.providerName.empty() &&
                    r.agentPublicIp.empty());
    }
}

TEST_F(NativeVylTaskTest, WithoutAHandlerRecordsAreDroppedAndKeepNothing) {
    vyl::Log::onIntermediateResult = nullptr;
    {
        std::lock_guard lock(NativeVylTask::keptMutex);
        NativeVylTask::statusLastRttNs.reset();
        NativeVylTask::statusLastDlBps.reset();
    }
    const auto rtt = status(2, 50, 20, 15000000);
    const auto download = status(4, 50, 50, 0, 1e6F);
    NativeVylTask::engineProgressCallback(&rtt);
    NativeVylTask::engineProgressCallback(&download);
    std::lock_guard lock(NativeVylTask::keptMutex);
    EXPECT_FALSE(NativeVylTask::statusLastRttNs);
    EXPECT_FALSE(NativeVylTask::statusLastDlBps);
}

TEST_F(NativeVylTaskTest, ACompleteRunGivesTheResultAndEveryPhaseInOrder) {
    VylTaskConfiguration configuration = speedConfiguration();
    configuration.timeout = "9223372036854775807";  // no deadline that overflows
    auto task = NativeVylTask::createInstance(&configuration);
    EXPECT_EQ(task->name(), "NATIVE_VYL");
    task->runTask();
    EXPECT_EQ(task->status, TASK_STATUS_OK);
    EXPECT_EQ(configuration.qostest, "NATIVE_VYL");

    const auto seen = zept_client_double::observed();
    ASSERT_EQ(seen.configs.size(), 1u);
    EXPECT_EQ(seen.configs[0].host, "127.0.0.1");
    EXPECT_EQ(seen.configs[0].token, "a-token");
    EXPECT_FALSE(seen.configs[0].secretKey);
    EXPECT_EQ(seen.configs[0].record.tcp_port, 8080);
    EXPECT_EQ(seen.frees, 1);

    EXPECT_EQ(hub.phases(),
              (std::vector<std::string>{"init", "rtt", "rtt", "download", "upload", "upload"}));
    const auto last = hub.intermediate().back();
    EXPECT_EQ(last.rttAvgNs, 15000000u);
    EXPECT_EQ(last.dlAvgBps, 100000000u);
    EXPECT_EQ(last.ulAvgBps, 50000000u);
    EXPECT_TRUE(hub.errorsSeen().empty());

    auto result = task->getResult();
    auto* speed = dynamic_cast<VylTaskResult*>(result.get());
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->objective_task_type, "NATIVE_VYL");
    EXPECT_EQ(speed->objective_id, 77);
    EXPECT_EQ(speed->status, "OK");
    EXPECT_EQ(speed->address, "127.0.0.1");
    EXPECT_EQ(speed->port, "8080");
    EXPECT_EQ(speed->encrypted, "0");
    ASSERT_TRUE(speed->rttTcpInfo);
    EXPECT_EQ(speed->rttTcpInfo->averageNs, "15000000");
    ASSERT_TRUE(speed->rttUdpInfo);
    EXPECT_EQ(speed->rttUdpInfo->numMissing, "1");
    ASSERT_EQ(speed->downloadInfos.size(), 1u);
    EXPECT_EQ(speed->downloadInfos[0].bytes, "12500000");
    EXPECT_EQ(speed->downloadStreamInfos.size(), 2u);
    EXPECT_EQ(speed->uploadInfos.at(0).bps, "50000000");
    // The result reads the document again each time it is asked.
    EXPECT_EQ(dynamic_cast<VylTaskResult&>(*task->getResult()).downloadInfos.size(), 1u);
}

TEST_F(NativeVylTaskTest, FailuresEndTheTaskThroughTheirPath) {
    struct Case {
        const char* name;
        std::function<void(VylTaskConfiguration&, zept_client_double::Script&)> change;
        Failure::Kind kind;
        std::string message;
        std::optional<std::string> errorCallback;  // with reason 8
        int inits;
    };
    const Case cases[] = {
        {"no access token and no secret key",
         [](VylTaskConfiguration& c, zept_client_double::Script&) { c.auth_token.clear(); }, Failure::Task,
         "Error during measurement", std::string("no access token or secret key configured"), 0},
        {"a client that cannot be created",
         [](VylTaskConfiguration& c, zept_client_double::Script&) {
             c.perform_rtt = c.perform_download = c.perform_upload = false;
         },
         Failure::Task, "Error while creating zept client", std::nullopt, 0},
        {"a server that refuses the token",
         [](VylTaskConfiguration& c, zept_client_double::Script&) { c.auth_token = "refused-token"; }, Failure::Task,
         "Error during measurement", zept_client_double::Script{}.refusalMessage, 1},
        {"a measurement that fails",
         [](VylTaskConfiguration&, zept_client_double::Script& s) { s.errorMessage = "download: write failed"; },
         Failure::Task, "Error during measurement", std::string("download: write failed"), 1},
        {"a run in which no phase gave figures",
         [](VylTaskConfiguration&, zept_client_double::Script& s) { s.resultJson = "{}"; }, Failure::Task,
         "Error during measurement",
         std::string("no phase of the speed test gave figures: RTT TCP (no result); RTT UDP (no result); "
                     "download (no result); upload (no result)"),
         1},
        {"every test request refused, with the texts of the failures",
         [](VylTaskConfiguration& c, zept_client_double::Script& s) {
             c.perform_upload = false;
             s.resultJson = R"({"errors":{"dl_pretest":"refused by the test server","rtt_tcp":"refused"}})";
         },
         Failure::Task, "Error during measurement",
         std::string("no phase of the speed test gave figures: download pretest (refused by the test server); "
                     "RTT TCP (refused); RTT UDP (no result); download (no result)"),
         1},
        {"figures only of phases that were not asked for",
         [](VylTaskConfiguration& c, zept_client_double::Script& s) {
             c.perform_rtt = c.perform_upload = false;
             s.resultJson = R"({"rtt_tcp":{"num_sent":1},"ul":{"bytes":1,"bps":8}})";
         },
         Failure::Task, "Error during measurement",
         std::string("no phase of the speed test gave figures: download (no result)"), 1},
        {"UDP pings of which none was answered",
         [](VylTaskConfiguration& c, zept_client_double::Script& s) {
             c.perform_download = c.perform_upload = false;
             s.resultJson = R"({"rtt_udp":{"num_sent":2,"num_lost":2,"packet_loss":1.0,"rtts":[{"l":true},{"l":true}]}})";
         },
         Failure::Task, "Error during measurement",
         std::string("no phase of the speed test gave figures: RTT TCP (no result); RTT UDP (no ping answered)"), 1},
        {"a result document that is not an object",
         [](VylTaskConfiguration&, zept_client_double::Script& s) { s.resultJson = "[1]"; }, Failure::Other, "",
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zept_client_double::reset();
        HubRecorder recorder;
        VylTaskConfiguration configuration = speedConfiguration();
        auto script = zept_client_double::cannedScript();
        c.change(configuration, script);
        zept_client_double::setScript(script);
        NativeVylTask task;
        task.configure(&configuration);
        const Failure failure = failureOf(task);
        EXPECT_EQ(failure.kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(failure.message, c.message);
        }
        const auto errors = recorder.errorsSeen();
        if (c.errorCallback) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].message, *c.errorCallback);
            EXPECT_EQ(errors[0].reason, vyl::ErrorReason::MEASUREMENT_FAILED);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        const auto seen = zept_client_double::observed();
        EXPECT_EQ(static_cast<int>(seen.configs.size()), c.inits);
        EXPECT_EQ(seen.frees, c.inits);
        // Without a document there are no figures to report.
        const auto result = task.getResult();
        if (result) {
            EXPECT_FALSE(dynamic_cast<VylTaskResult&>(*result).rttTcpInfo);
        }
    }

    NativeVylTask withoutConfiguration;
    EXPECT_EQ(failureOf(withoutConfiguration).message, "No configuration provided");
    TcpTaskConfiguration tcp;
    NativeVylTask otherConfiguration;
    otherConfiguration.configure(&tcp);
    EXPECT_EQ(failureOf(otherConfiguration).message, "Configuration is not a vyl task configuration");
    EXPECT_NE(otherConfiguration.getResult(), nullptr);
}

// The report turns every speed result into a finished speed test: a failed
// one reports nothing rather than an empty finished one.
TEST_F(NativeVylTaskTest, AFailedRunReportsNothing) {
    VylTaskConfiguration configuration = speedConfiguration();
    configuration.auth_token = "refused-token";
    NativeVylTask task;
    task.configure(&configuration);
    EXPECT_NE(task.getResult(), nullptr);  // not run yet: the base fields alone
    task.runTask();
    EXPECT_EQ(task.status, TASK_STATUS_ERROR);
    EXPECT_EQ(task.getResult(), nullptr);
}

// Some phases gave figures, others none: the figures are reported, the failed phases named.
TEST_F(NativeVylTaskTest, APartialRunReportsItsFiguresAndNamesTheFailedPhases) {
    auto script = zept_client_double::cannedScript();
    std::string document = script.resultJson;
    const auto upload = document.find(",\"ul\":");
    ASSERT_NE(upload, std::string::npos);
    document = document.substr(0, upload) + R"(,"errors":{"ul":"uplink closed"}})";
    script.resultJson = document;
    zept_client_double::setScript(script);
    VylTaskConfiguration configuration = speedConfiguration();
    NativeVylTask task;
    task.configure(&configuration);
    task.runTask();
    EXPECT_EQ(task.status, TASK_STATUS_OK);
    EXPECT_TRUE(hub.errorsSeen().empty());
    auto result = task.getResult();
    auto& speed = dynamic_cast<VylTaskResult&>(*result);
    EXPECT_EQ(speed.downloadInfos.size(), 1u);
    EXPECT_TRUE(speed.uploadInfos.empty());
    EXPECT_EQ(speed.error_message, "phases without figures: upload (uplink closed)");

    // The next complete run has nothing to name.
    zept_client_double::setScript(zept_client_double::cannedScript());
    task.runTask();
    EXPECT_FALSE(dynamic_cast<VylTaskResult&>(*task.getResult()).error_message);
}

TEST_F(NativeVylTaskTest, ResultAndErrorCallbacksCopyAndTheLastOneWins) {
    NativeVylTask::engineResultCallback("{\"dl\":{}}");
    NativeVylTask::engineResultCallback("{}");
    NativeVylTask::engineResultCallback(nullptr);
    NativeVylTask::engineErrorCallback(nullptr);
    std::lock_guard lock(NativeVylTask::keptMutex);
    EXPECT_EQ(NativeVylTask::resultJsonString, "{}");
    EXPECT_FALSE(NativeVylTask::errorString);
}

TEST_F(NativeVylTaskTest, ASecondRunStartsWithEmptyKeptValues) {
    VylTaskConfiguration configuration = speedConfiguration();
    NativeVylTask task;
    task.configure(&configuration);
    task.doRunTask();
    auto script = zept_client_double::cannedScript();
    script.progress.resize(1);  // the downlink pretest only
    zept_client_double::setScript(script);
    task.doRunTask();
    const auto records = hub.intermediate();
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records.back().currentPhase, "init");
    EXPECT_EQ(records.back().rttAvgNs, 0u);
    EXPECT_EQ(records.back().dlAvgBps, 0u);
    EXPECT_EQ(records.back().ulAvgBps, 0u);
}

// The stop reaches the running measurement: the client is freed from another
// thread while its run blocks, and the task ends at once without an error to show.
TEST_F(NativeVylTaskTest, CancelStopsTheRunningMeasurement) {
    auto script = zept_client_double::cannedScript();
    script.runUntilStopped = true;
    zept_client_double::setScript(script);
    VylTaskConfiguration configuration = speedConfiguration();
    NativeVylTask task;
    task.configure(&configuration);
    auto run = std::async(std::launch::async, [&] { return failureOf(task); });
    ASSERT_TRUE(hub.waitForRecords(6, 5s));
    const auto start = std::chrono::steady_clock::now();
    task.cancel();
    ASSERT_EQ(run.wait_for(tervane::testing::scaled(2s)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(1s, 4s));
    const Failure failure = run.get();
    EXPECT_EQ(failure.kind, Failure::Task);
    EXPECT_EQ(failure.message, "Measurement stopped");
    EXPECT_TRUE(hub.errorsSeen().empty());
    const auto seen = zept_client_double::observed();
    EXPECT_EQ(seen.stoppedRuns, 1);
    EXPECT_EQ(seen.frees, 1);

    // A task told to stop before it runs starts no client.
    NativeVylTask stoppedEarly;
    stoppedEarly.configure(&configuration);
    stoppedEarly.cancel();
    EXPECT_EQ(failureOf(stoppedEarly).message, "Measurement stopped");
    EXPECT_EQ(zept_client_double::observed().configs.size(), 1u);
}

TEST_F(NativeVylTaskTest, TheTimeOutStopsTheRunningMeasurement) {
    auto script = zept_client_double::cannedScript();
    script.runUntilStopped = true;
    zept_client_double::setScript(script);
    VylTaskConfiguration configuration = speedConfiguration();
    configuration.timeout = "300000000";
    NativeVylTask task;
    task.configure(&configuration);
    const auto start = std::chrono::steady_clock::now();
    const Failure failure = failureOf(task);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + tervane::testing::scaled(1700ms, 5s));
    EXPECT_EQ(failure.kind, Failure::Timeout);
    EXPECT_EQ(failure.message, "TIMEOUT");
    // The user learns that the speed test failed.
    ASSERT_EQ(hub.errorsSeen().size(), 1u);
    EXPECT_EQ(zept_client_double::observed().stoppedRuns, 1);
}

// The kept values are process-wide: two speed tasks at the same time take
// turns, and each one's records and result stay its own.
TEST_F(NativeVylTaskTest, TwoSpeedTasksAtOnceTakeTurns) {
    auto script = zept_client_double::cannedScript();
    script.progressGap = 20ms;
    zept_client_double::setScript(script);
    VylTaskConfiguration first = speedConfiguration();
    VylTaskConfiguration second = speedConfiguration();
    second.host = "localhost";
    NativeVylTask a;
    NativeVylTask b;
    a.configure(&first);
    b.configure(&second);
    auto runA = std::async(std::launch::async, [&] { return failureOf(a); });
    auto runB = std::async(std::launch::async, [&] { return failureOf(b); });
    EXPECT_EQ(runA.get().kind, Failure::None);
    EXPECT_EQ(runB.get().kind, Failure::None);
    const auto seen = zept_client_double::observed();
    EXPECT_EQ(seen.runs, 2);
    EXPECT_EQ(seen.mostRunsAtOnce, 1);
    // One run's six records, then the other's: the second starts anew.
    EXPECT_EQ(hub.phases(),
              (std::vector<std::string>{"init", "rtt", "rtt", "download", "upload", "upload", "init", "rtt", "rtt",
                                        "download", "upload", "upload"}));
    EXPECT_EQ(hub.intermediate()[6].dlAvgBps, 0u);
    EXPECT_EQ(dynamic_cast<VylTaskResult&>(*a.getResult()).address, "127.0.0.1");
    EXPECT_EQ(dynamic_cast<VylTaskResult&>(*b.getResult()).address, "localhost");
    EXPECT_EQ(dynamic_cast<VylTaskResult&>(*b.getResult()).downloadInfos.size(), 1u);
}

}  // namespace
}  // namespace tervane::measurement_library
