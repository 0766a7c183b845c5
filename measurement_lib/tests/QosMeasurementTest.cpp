// Whole measurements with QoS tests over real sockets: the controller peer
// serves a control document with TCP port and non-transparent proxy
// objectives beside a command, the QoS peer is the QoS control server and the
// far end of the tests, and the collector peer receives the report.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RunnerConfiguration.h"
#include "dto/ApiResponse.h"
#include "dto/MeasurementResultResponse.h"
#include "peers/ControllerPeer.h"
#include "peers/QosPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "support/QosRunFixture.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::ControllerPeer;
using tervane::testing::QosPeer;
using tervane::testing::QosRunDocument;
using tervane::testing::TrustedTestCertificates;
using EventKind = QosPeer::EventKind;
namespace vyl = tervane::vyl;

namespace {

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

// Every QoS progress update the callback hub delivers, in order.
class ProgressRecorder {
public:
    ProgressRecorder() {
        vyl::Log::onQosUpdate = [this](std::shared_ptr<vyl::QosProgressUpdate> update) {
            std::lock_guard lock(mutex_);
            updates_.push_back(*update);
        };
    }
    ~ProgressRecorder() { vyl::Log::onQosUpdate = &vyl::SysOutLogger::onQosUpdate; }
    std::vector<vyl::QosProgressUpdate> updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<vyl::QosProgressUpdate> updates_;
};

// The results of the posted report by qos_test_uid.
std::map<std::string, nlohmann::json> reportedResults(const ControllerPeer& peer) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& request : peer.requests()) {
        if (request.resource != ControllerPeer::Resource::Collector) continue;
        const auto report = nlohmann::json::parse(request.body);
        for (const auto& entry : report.at("result")) {
            for (const auto& sub : entry.at("results")) {
                if (!sub.contains("results")) continue;
                for (const auto& result : sub.at("results")) {
                    if (result.is_object() && result.contains("qos_test_uid")) {
                        out[result.at("qos_test_uid").get<std::string>()] = result;
                    }
                }
            }
        }
    }
    return out;
}

struct Run {
    std::unique_ptr<ControllerPeer> controller;
    std::unique_ptr<RunnerConfiguration> configuration;
    std::unique_ptr<ApiResponse<MeasurementResultResponse>> answer;
};

Run measure(QosPeer& qos, QosRunDocument document) {
    document.qosPort = qos.port();
    Run run;
    run.controller = std::make_unique<ControllerPeer>();
    run.controller->setControlDocumentText(document.text(ControllerPeer::fixture("control-qos-port-tests.json")));
    run.configuration = std::make_unique<RunnerConfiguration>();
    run.configuration->controllerUrl = run.controller->controllerUrl();
    run.configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    run.configuration->qosControlTokenSuffix = tervane::testing::qosTokenSuffix;
    run.configuration->useLogPattern = false;
    run.configuration->logLevel = 4;
    run.answer = MeasurementExecutorService::get()->executeFullMeasurement(*run.configuration, true, true, true);
    return run;
}

void expectPortTestsPassed(const std::map<std::string, nlohmann::json>& results) {
    for (const char* uid : {"301", "302"}) {
        SCOPED_TRACE(uid);
        ASSERT_TRUE(results.count(uid));
        const auto& tcp = results.at(uid);
        EXPECT_EQ(tcp.at("objective_task_type"), "TCP");
        EXPECT_EQ(tcp.at("status"), "OK");
        EXPECT_EQ(tcp.at("tcp_result_out"), "OK");
        EXPECT_EQ(tcp.at("tcp_result_out_response"), "PING");
    }
    ASSERT_TRUE(results.count("311"));
    EXPECT_EQ(results.at("311").at("status"), "OK");
    EXPECT_EQ(results.at("311").at("nontransproxy_result"), "OK");
    EXPECT_EQ(results.at("311").at("nontransproxy_result_response"), "GET /proxy-check HTTP/1.1");
    ASSERT_TRUE(results.count("321"));
    EXPECT_EQ(results.at("321").at("status"), "OK");
}

TEST(QosMeasurementTest, PortTestsRunOverOneControlConnectionAndReportProgressInOrder) {
    QosPeer qos;
    ProgressRecorder progress;
    const QosRunDocument document;
    const auto run = measure(qos, document);
    ASSERT_NE(run.answer, nullptr);

    const auto results = reportedResults(*run.controller);
    expectPortTestsPassed(results);
    EXPECT_EQ(results.at("301").at("tcp_objective_out_port"), std::stoi(document.tcpPort1));
    EXPECT_EQ(results.at("311").at("nontransproxy_objective_port"), std::stoi(document.ntpPort));

    // One control connection for the run, with the token of the run's agent,
    // closed when the run ended.
    const auto tokens = qos.events(EventKind::Token);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].line, "TOKEN " + run.configuration->agentUuid + tervane::testing::qosTokenSuffix);
    EXPECT_EQ(qos.events(EventKind::Connected).size(), 1u);
    EXPECT_TRUE(qos.waitForEvents(EventKind::Closed, 1, 5s));
    EXPECT_EQ(qos.events(EventKind::Request).size(), 3u);

    // Progress: from nothing to everything, never backwards; each group's
    // type is done before the next group's moves.
    const auto updates = progress.updates();
    ASSERT_GE(updates.size(), 5u);
    EXPECT_EQ(updates.front().progress, 0.0);
    EXPECT_EQ(updates.back().progress, 1.0);
    for (std::size_t i = 1; i < updates.size(); ++i) {
        EXPECT_GE(updates[i].progress, updates[i - 1].progress) << "update " << i;
        const auto& types = updates[i].qos_type_to_progress;
        if (types.at("NON_TRANSPARENT_PROXY") > 0) {
            EXPECT_EQ(types.at("TCP"), 1.0f) << "update " << i;
        }
        if (types.at("CMD") > 0) {
            EXPECT_EQ(types.at("NON_TRANSPARENT_PROXY"), 1.0f) << "update " << i;
        }
    }
    EXPECT_EQ(updates.back().finished_qos_types, (std::vector<std::string>{"CMD", "NON_TRANSPARENT_PROXY", "TCP"}));
}

TEST(QosMeasurementTest, TlsControlConnectionVerifiedWithTheTestCa) {
    QosPeer::Options options;
    options.tls = TrustedTestCertificates::certificates().server();
    QosPeer qos(options);
    QosRunDocument document;
    document.host = "localhost";
    document.tls = true;
    const auto run = measure(qos, document);
    ASSERT_NE(run.answer, nullptr);
    expectPortTestsPassed(reportedResults(*run.controller));
    ASSERT_EQ(qos.events(EventKind::Connected).size(), 1u);
    EXPECT_EQ(qos.events(EventKind::Connected)[0].detail, "server name: localhost");
}

TEST(QosMeasurementTest, RefusedTokenFailsTheQosTestsWhileTheOtherTasksGoOn) {
    QosPeer::Options options;
    options.knobs.refuseToken = true;
    QosPeer qos(options);
    QosRunDocument document;
    document.timeoutNs = "500000000";
    const auto started = std::chrono::steady_clock::now();
    const auto run = measure(qos, document);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_NE(run.answer, nullptr);

    // Nothing was ever sent after the refusal: each test waited out its time-out.
    EXPECT_TRUE(qos.events(EventKind::Request).empty());
    EXPECT_EQ(qos.events(EventKind::Token).size(), 1u);
    const auto results = reportedResults(*run.controller);
    for (const char* uid : {"301", "302"}) {
        ASSERT_TRUE(results.count(uid)) << uid;
        EXPECT_EQ(results.at(uid).at("status"), "ERROR") << uid;
        EXPECT_EQ(results.at(uid).at("tcp_result_out"), "") << uid;
    }
    ASSERT_TRUE(results.count("311"));
    EXPECT_EQ(results.at("311").at("status"), "TIMEOUT");
    EXPECT_EQ(results.at("311").at("nontransproxy_result"), "TIMEOUT");
    ASSERT_TRUE(results.count("321"));
    EXPECT_EQ(results.at("321").at("status"), "OK");
}

}  // namespace
