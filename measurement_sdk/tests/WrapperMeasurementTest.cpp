// Whole measurements through the measurement wrapper over real sockets: the
// controller peer registers the agent, serves the control document and
// takes the report; the QoS peer is the QoS control server and the far end
// of the QoS tests. The host's part is played by a background thread that
// blocks in the start call and a delegate (or none) that records what the
// wrapper hands up.
//
// The kinds of run are rows of one table (control document, what its tasks
// report). A run whose document also holds a speed task goes against the
// measurement server started as a process of its own: the speed-test
// library carries its own copy of the protocol's generated code, which must
// not meet a second one in this process.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "WrapperEvents.h"
#include "peers/ControllerPeer.h"
#include "peers/QosPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "support/Eventually.h"
#include "support/MeasurementPeerProcess.h"
#include "shared/tokenhelper/ZeptToken.h"
#include "support/QosRunFixture.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"
#include "wrapper/VylService.h"

namespace {

namespace foundation = tervane::platform::foundation;
using foundation::String;
using tervane::sdk_testing::EventLog;
using tervane::sdk_testing::NotificationLog;
using tervane::sdk_testing::recordingDelegate;
using tervane::testing::ControllerPeer;
using tervane::testing::QosPeer;
using tervane::testing::QosRunDocument;
using tervane::testing::TrustedTestCertificates;
using tervane::testing::eventually;
using tervane::wrapper::MeasurementResultResponse;
using tervane::wrapper::VylService;
using Resource = ControllerPeer::Resource;
using namespace std::chrono_literals;

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

struct RunKind {
    const char* name;
    const char* fixture;
    // The objective types of the document the user interface asks for.
    std::vector<std::string> objectiveTypes;
    // The QoS types whose progress the run reports, each reaching 1.
    std::vector<std::string> qosTypes;
};

const RunKind runKinds[] = {
    {"command and QoS tasks", "control-qos-port-tests.json", {"TCP", "UDP", "NON_TRANSPARENT_PROXY", "VOIP", "CMDLINE"},
     {"TCP", "UDP", "NON_TRANSPARENT_PROXY", "VOIP", "CMD"}},
};

std::string startParameters(const ControllerPeer& controller, const std::string& agentUuid = "",
                            const std::vector<std::string>& objectiveTypes = {"CMDLINE"}, bool performSpeed = false) {
    nlohmann::json wanted = nlohmann::json::object();
    for (const auto& type : objectiveTypes) {
        wanted[type] = true;
    }
    nlohmann::json parameters = {{"controllerUrl", controller.controllerUrl()}, {"performQos", true},
                                 {"performSpeed", performSpeed}, {"performQosType", wanted}};
    if (!agentUuid.empty()) {
        parameters["agentUuid"] = agentUuid;
    }
    return parameters.dump();
}

// One controller and QoS peer pair with the document of a run kind.
struct Peers {
    explicit Peers(const char* fixture) {
        QosRunDocument document;
        document.qosPort = qos.port();
        controller.setControlDocumentText(document.text(ControllerPeer::fixture(fixture)));
    }
    QosPeer qos;
    ControllerPeer controller;
};

class WrapperMeasurementTest : public ::testing::Test {
protected:
    void SetUp() override { VylService::setQosControlTokenSuffix(String::fromStdString(tervane::testing::qosTokenSuffix)); }
    void TearDown() override { VylService::setQosControlTokenSuffix(String::stringWithUTF8String("")); }

    static std::future<std::shared_ptr<MeasurementResultResponse>> startInBackground(
        const std::shared_ptr<VylService>& wrapper, const std::string& parameters) {
        return std::async(std::launch::async, [wrapper, parameters] {
            return wrapper->startMeasurementWithConfiguration(String::fromStdString(parameters));
        });
    }
};

// Progress documents of a run in the order they came: never backwards, from
// 0 to 1, each expected type finished.
void expectProgressInOrder(const std::vector<std::string>& documents, const std::vector<std::string>& types) {
    ASSERT_GE(documents.size(), 2u);
    double previous = -1;
    for (const auto& text : documents) {
        const auto document = nlohmann::json::parse(text);
        const double progress = document.at("progress");
        EXPECT_GE(progress, previous) << text;
        previous = progress;
    }
    const auto first = nlohmann::json::parse(documents.front());
    const auto last = nlohmann::json::parse(documents.back());
    EXPECT_EQ(first.at("progress"), 0.0);
    EXPECT_EQ(last.at("progress"), 1.0);
    for (const auto& type : types) {
        SCOPED_TRACE(type);
        EXPECT_EQ(last.at("qos_type_to_progress").at(type), 1.0);
    }
}

TEST_F(WrapperMeasurementTest, AWholeRunReachesTheDelegateInOrder) {
    for (const auto& kind : runKinds) {
        SCOPED_TRACE(kind.name);
        Peers peers(kind.fixture);
        NotificationLog notifications;
        EventLog heard;
        const auto delegate = recordingDelegate(heard);
        const auto wrapper = VylService::create();
        wrapper->setDelegate(delegate);

        auto run = startInBackground(wrapper, startParameters(peers.controller, "", kind.objectiveTypes));
        ASSERT_EQ(run.wait_for(tervane::testing::scaled(90s)), std::future_status::ready);
        const auto response = run.get();
        ASSERT_NE(response, nullptr);

        // The agent was registered, then the document asked for in its name;
        // the collector's identifiers came back.
        const auto agents = peers.controller.issuedAgentUuids();
        ASSERT_EQ(agents.size(), 1u);
        const auto requests = peers.controller.requests();
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(requests[0].resource, Resource::Registration);
        EXPECT_EQ(requests[1].resource, Resource::ControlDocument);
        EXPECT_EQ(requests.back().resource, Resource::Collector);
        const auto ids = peers.controller.lastCollectorAnswer();
        EXPECT_EQ(response->uuid(), String::fromStdString(ids.at("uuid")));
        EXPECT_EQ(response->openDataUuid(), String::fromStdString(ids.at("open_data_uuid")));
        EXPECT_EQ(response->certifiedMeasurementUuid(), String::fromStdString(ids.at("certified_measurement_uuid")));
        const auto tokens = peers.qos.events(QosPeer::EventKind::Token);
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(tokens[0].line, "TOKEN " + agents[0] + tervane::testing::qosTokenSuffix);

        // Every QoS report went to the delegate, in order, before the start
        // call returned; nothing was posted, and no error came.
        std::vector<std::string> documents;
        for (const auto& event : heard.of("qos")) {
            documents.push_back(event.qosDocument);
        }
        expectProgressInOrder(documents, kind.qosTypes);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(heard.count("error"), 0u);
        EXPECT_TRUE(notifications.events().empty());
    }
}

// measurement-peer as a child process checking tokens with a secret it reads
// from a file.
class MeasurementPeerProcess {
public:
    explicit MeasurementPeerProcess(const std::string& secret)
        : secretFile_(writeSecret(secretDir_, secret)),
          peer_(VYL_MEASUREMENT_PEER_BIN, {"--secret-file", secretFile_}, "wrapper-speed-") {}
    std::uint16_t port() const { return peer_.port(); }
    std::uint16_t udpPort() const { return peer_.udpPort(); }

private:
    static std::string writeSecret(const tervane::testing::TempDir& dir, const std::string& secret) {
        const auto file = dir.path() / "secret";
        std::ofstream(file) << secret << "\n";
        return file.string();
    }
    tervane::testing::TempDir secretDir_{"wrapper-speed-secret-"};
    std::string secretFile_;
    tervane::testing::MeasurementPeerProcess peer_;
};

// The fixture's SPEED task pointed at `server` over plain TCP, 1 s per direction.
std::string speedDocument(const MeasurementPeerProcess& server, const std::string& token) {
    std::ifstream in(ControllerPeer::fixture("control-speed-task.json"));
    nlohmann::json document = nlohmann::json::parse(in);
    for (auto& task : document.at("tasks")) {
        if (task.at("name") != "SPEED") continue;
        const nlohmann::json values = {{"server_addr", "127.0.0.1"},
                                       {"server_port", std::to_string(server.port())},
                                       {"server_port_udp", std::to_string(server.udpPort())},
                                       {"encryption", "false"},
                                       {"auth_token", token}};
        for (auto& option : task.at("option")) {
            if (values.contains(option.at("name"))) option["value"] = values.at(option.at("name").get<std::string>());
        }
        for (const char* duration : {"download_duration_seconds", "upload_duration_seconds"}) {
            task.at("option").push_back({{"name", duration}, {"value", "1"}, {"measurement-parameters", nullptr}});
        }
    }
    return document.dump();
}

TEST_F(WrapperMeasurementTest, ASpeedTaskIsHeardPhaseByPhaseAndReported) {
    const std::string secret = "wrapper-speed-secret";
    MeasurementPeerProcess server(secret);
    ASSERT_NE(server.port(), 0);
    ControllerPeer controller;
    controller.setControlDocumentText(
        speedDocument(server, shared::tokenhelper::ZeptToken::from_secret(secret).value().to_string()));
    EventLog heard;
    const auto delegate = recordingDelegate(heard);
    const auto wrapper = VylService::create();
    wrapper->setDelegate(delegate);

    auto run = startInBackground(
        wrapper, startParameters(controller, "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10", {"CMDLINE"}, true));
    ASSERT_EQ(run.wait_for(tervane::testing::scaled(90s)), std::future_status::ready);
    const auto heardBeforeTheEnd = heard.events();
    EXPECT_NE(run.get(), nullptr);

    // The speed test's progress came while the run went on, through every
    // phase. Each record is handed up on the global concurrent queue, so two
    // that come close together may be heard in either order: the order is
    // checked by the phase numbers the records carry, not by arrival.
    std::set<int> phases;
    std::string heardPhases;
    for (const auto& event : heardBeforeTheEnd) {
        if (event.kind != "intermediate") continue;
        phases.insert(event.intermediate->currentPhaseNum());
        heardPhases += event.intermediate->currentPhase().str() + "/" +
                       std::to_string(event.intermediate->currentPhaseNum()) + " ";
    }
    EXPECT_EQ(phases, (std::set<int>{0, 1, 2, 3})) << heardPhases;
    EXPECT_EQ(heard.count("error"), 0u);

    std::optional<nlohmann::json> report;
    for (const auto& request : controller.requests()) {
        if (request.resource == Resource::Collector) report = nlohmann::json::parse(request.body);
    }
    ASSERT_TRUE(report.has_value());
    std::vector<nlohmann::json> speed;
    for (const auto& entry : report->at("result")) {
        for (const auto& sub : entry.at("results")) {
            if (sub.value("deserialize_type", "") == "speed_result") speed.push_back(sub);
        }
    }
    ASSERT_EQ(speed.size(), 1u) << report->dump(1);
    EXPECT_EQ(speed[0].at("status"), "FINISHED");
}

TEST_F(WrapperMeasurementTest, WithoutADelegateTheRunIsHeardAsNotifications) {
    const RunKind& kind = runKinds[0];
    Peers peers(kind.fixture);
    // The collector names no certified measurement.
    peers.controller.setAnswer("POST", "/collector", 200,
                               R"({"data": {"uuid": "u-1", "open_data_uuid": "o-1"}})");
    NotificationLog notifications;
    const auto wrapper = VylService::create();
    auto run = startInBackground(
        wrapper, startParameters(peers.controller, "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10", kind.objectiveTypes));
    ASSERT_EQ(run.wait_for(tervane::testing::scaled(90s)), std::future_status::ready);
    const auto response = run.get();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->uuid(), String::stringWithUTF8String("u-1"));
    EXPECT_EQ(response->openDataUuid(), String::stringWithUTF8String("o-1"));
    EXPECT_TRUE(response->certifiedMeasurementUuid().isNil());
    EXPECT_TRUE(peers.controller.issuedAgentUuids().empty());  // a known agent is not registered again

    std::vector<std::string> documents;
    for (const auto& event : notifications.of("qos")) {
        documents.push_back(event.qosDocument);
    }
    expectProgressInOrder(documents, kind.qosTypes);
    EXPECT_EQ(notifications.count("error"), 0u);
}

TEST_F(WrapperMeasurementTest, StopFromAnotherThreadEndsTheRunAndDropsItsEvents) {
    ControllerPeer controller;
    controller.setControlDocumentFile(ControllerPeer::fixture("control-slow-cmd.json"));
    EventLog heard;
    const auto delegate = recordingDelegate(heard);
    const auto wrapper = VylService::create();
    wrapper->setDelegate(delegate);
    auto run = startInBackground(wrapper, startParameters(controller, "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10"));
    // The first group's command runs once its progress has been reported.
    ASSERT_TRUE(eventually([&] { return heard.count("qos") >= 1; }, 20s));
    std::this_thread::sleep_for(300ms);
    const std::size_t heardAtStop = heard.events().size();
    std::thread host([wrapper] { wrapper->stopMeasurement(); });
    host.join();
    ASSERT_EQ(run.wait_for(tervane::testing::scaled(20s)), std::future_status::ready);
    // A stopped run posts no report and hands up no identifiers and no error.
    EXPECT_EQ(run.get(), nullptr);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(heard.events().size(), heardAtStop);
    for (const auto& request : controller.requests()) {
        EXPECT_NE(request.resource, Resource::Collector);
    }

    // The next run starts afresh with the same wrapper.
    controller.setControlDocumentFile(ControllerPeer::fixture("demo-control.json"));
    auto next = startInBackground(wrapper, startParameters(controller, "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10"));
    ASSERT_EQ(next.wait_for(tervane::testing::scaled(60s)), std::future_status::ready);
    EXPECT_NE(next.get(), nullptr);
}

TEST_F(WrapperMeasurementTest, ASecondStartWhileOneRunsLeavesThatRunHeard) {
    ControllerPeer controller;
    controller.setControlDocumentFile(ControllerPeer::fixture("control-slow-cmd.json"));
    EventLog heard;
    const auto delegate = recordingDelegate(heard);
    const auto wrapper = VylService::create();
    wrapper->setDelegate(delegate);
    auto run = startInBackground(wrapper, startParameters(controller, "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10"));
    ASSERT_TRUE(eventually([&] { return heard.count("qos") >= 1; }, 20s));

    EventLog heardBySecond;
    const auto secondDelegate = recordingDelegate(heardBySecond);
    const auto second = VylService::create();
    second->setDelegate(secondDelegate);
    EXPECT_EQ(second->startMeasurementWithConfiguration(String::fromStdString(startParameters(controller))), nullptr);
    EXPECT_EQ(wrapper->startMeasurementWithConfiguration(String::fromStdString(startParameters(controller))), nullptr);

    // The first run goes on to its end and is heard to its end.
    ASSERT_EQ(run.wait_for(tervane::testing::scaled(60s)), std::future_status::ready);
    EXPECT_NE(run.get(), nullptr);
    std::vector<std::string> documents;
    for (const auto& event : heard.of("qos")) {
        documents.push_back(event.qosDocument);
    }
    expectProgressInOrder(documents, {"CMD"});
    EXPECT_TRUE(heardBySecond.events().empty());
}

TEST_F(WrapperMeasurementTest, AFailedRunReturnsNilWithoutAnError) {
    ControllerPeer controller;
    controller.setFault(Resource::ControlDocument, ControllerPeer::Fault::ServerErrorHtml);
    EventLog heard;
    const auto delegate = recordingDelegate(heard);
    const auto wrapper = VylService::create();
    wrapper->setDelegate(delegate);
    auto run = startInBackground(wrapper, startParameters(controller, "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10"));
    ASSERT_EQ(run.wait_for(tervane::testing::scaled(60s)), std::future_status::ready);
    EXPECT_EQ(run.get(), nullptr);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(heard.count("error"), 0u);
}

}  // namespace
