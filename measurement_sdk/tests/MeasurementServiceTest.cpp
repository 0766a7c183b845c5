// The facade's measurement service: agent registration against the
// controller peer (through the service and through the wrapper) and the
// runner configuration a start builds.

#include "service/VylService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "peers/ControllerPeer.h"
#include "support/FreePort.h"
#include "wrapper/VylService.h"

namespace {

namespace foundation = tervane::platform::foundation;
using foundation::String;
using tervane::measurement_library::StartMeasurementParameters;
using tervane::testing::ControllerPeer;
using Service = tervane::measurement_sdk::VylService;
using Wrapper = tervane::wrapper::VylService;

constexpr const char* knownAgent = "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f60";

nlohmann::json lastBody(const ControllerPeer& peer) {
    const auto requests = peer.requests();
    return nlohmann::json::parse(requests.back().body);
}

TEST(MeasurementServiceTest, RegistrationSendsWhatWasGivenAndOmitsWhatWasNot) {
    ControllerPeer peer;
    const Service service;
    const struct {
        const char* name;
        std::optional<std::string> agent;
        int version;
        bool accepted;
        std::optional<std::string> group;
        std::optional<std::string> lang;
        nlohmann::json data;  // the payload as the controller receives it
        std::string query;
    } cases[] = {
        {"everything given", std::string(knownAgent), 3, true, std::string("beta testers"), std::string("de"),
         {{"terms_and_conditions_accepted", true}, {"terms_and_conditions_accepted_version", 3}, {"group_name", "beta testers"}},
         "lang=de"},
        {"no version, no group", std::nullopt, -1, false, std::nullopt, std::nullopt,
         {{"terms_and_conditions_accepted", false}}, ""},
        {"highest version", std::nullopt, 65535, true, std::nullopt, std::string(""),
         {{"terms_and_conditions_accepted", true}, {"terms_and_conditions_accepted_version", 65535}}, "lang="},
        {"version out of range", std::nullopt, 65536, true, std::nullopt, std::nullopt,
         {{"terms_and_conditions_accepted", true}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearRequests();
        const auto body = service.registerAgent(peer.controllerUrl(), c.agent, c.version, c.accepted, c.group, c.lang);
        ASSERT_TRUE(body);
        EXPECT_TRUE(nlohmann::json::parse(*body).at("data").contains("agent_uuid"));
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path(), "/measurement-agents");
        EXPECT_EQ(requests[0].query(), c.query);
        const auto sent = lastBody(peer);
        auto data = sent.at("data");
        EXPECT_EQ(data.at("deserialize_type"),
                  "tervane.varlo.shared.vorka.collector.api.v1.dto.agent.registration.RegistrationRequest");
        data.erase("deserialize_type");
        EXPECT_EQ(data, c.data);
        const auto& info = sent.at("request_info");
        EXPECT_EQ(info.at("agent_uuid"), c.agent.value_or(""));
        EXPECT_EQ(info.at("language"), c.lang.value_or("en_US"));
        EXPECT_EQ(info.at("agent_type"), "DESKTOP");
        EXPECT_EQ(info.at("os_platform"), "macOS");
        EXPECT_EQ(info.at("anonymous_mode"), false);
    }
}

TEST(MeasurementServiceTest, RegistrationThroughTheWrapper) {
    const auto wrapper = Wrapper::create();
    const auto url = [](const ControllerPeer& peer) { return String::fromStdString(peer.controllerUrl()); };
    ControllerPeer::Options options;
    options.agentUuid = knownAgent;
    ControllerPeer peer(options);

    // The answer's "data" as compact JSON text.
    const String data = wrapper->registerAgent(url(peer), nullptr, true, 1, nullptr, nullptr);
    ASSERT_FALSE(data.isNil());
    const auto parsed = nlohmann::json::parse(data.str());
    EXPECT_EQ(parsed.at("agent_uuid"), knownAgent);
    EXPECT_EQ(data.str(), parsed.dump());

    // An answer without usable "data" (an error status whose body is handed up).
    peer.setFault(ControllerPeer::Fault::NotFoundJson);
    EXPECT_EQ(wrapper->registerAgent(url(peer), nullptr, true, 1, nullptr, nullptr),
              String::stringWithUTF8String("server_error"));
    peer.setFault(ControllerPeer::Fault::ServerErrorHtml);
    EXPECT_EQ(wrapper->registerAgent(url(peer), nullptr, true, 1, nullptr, nullptr),
              String::stringWithUTF8String("server_error"));

    // No answer at all.
    const auto port = tervane::testing::freeLoopbackPortBelowEphemeralRange();
    const std::string refused = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(wrapper->registerAgent(String::fromStdString(refused), nullptr, true, 1, nullptr, nullptr).isNil());
    peer.setFault(ControllerPeer::Fault::DropConnection);
    EXPECT_TRUE(wrapper->registerAgent(url(peer), nullptr, true, 1, nullptr, nullptr).isNil());
}

TEST(MeasurementServiceTest, RunnerConfigurationOfAStart) {
    const Service service;
    StartMeasurementParameters parameters;
    parameters.controllerUrl = "https://controller.example";
    parameters.agentUuid = knownAgent;
    parameters.overrideCollectorUrl = "https://collector.example/x";
    parameters.performQos = true;
    Service::setQosControlTokenSuffix("_suffix");
    const auto configuration = service.parseIntoRunnerConfiguration(parameters);
    Service::setQosControlTokenSuffix("");
    EXPECT_EQ(configuration->agentUuid, knownAgent);
    EXPECT_EQ(configuration->controllerUrl, "https://controller.example");
    EXPECT_EQ(configuration->overrideCollectorUrl, "https://collector.example/x");
    EXPECT_TRUE(configuration->logReport);
    EXPECT_TRUE(configuration->useLogPattern);
    EXPECT_EQ(configuration->logLevel, 7);
    EXPECT_EQ(configuration->qosControlTokenSuffix, "_suffix");
    ASSERT_TRUE(configuration->startMeasurementParameters);
    EXPECT_TRUE(configuration->startMeasurementParameters->performQos);
    EXPECT_EQ(configuration->startMeasurementParameters->agentUuid, knownAgent);
    EXPECT_TRUE(configuration->agentUuidFile.empty());
    EXPECT_TRUE(configuration->lmapControlDtoFile.empty());
    EXPECT_FALSE(configuration->lmapControlDto);
    EXPECT_TRUE(configuration->qosServerHost.empty());
    EXPECT_FALSE(configuration->useBasicAuth);
    EXPECT_FALSE(configuration->verifyAgentUuid);
    EXPECT_TRUE(configuration->logChannels.empty());
    EXPECT_TRUE(configuration->executorNames.empty());

    // "{}": every default, no collector override.
    const auto defaults = service.parseIntoRunnerConfiguration(Service::readStartMeasurementParameters("{}"));
    EXPECT_TRUE(defaults->agentUuid.empty());
    EXPECT_TRUE(defaults->controllerUrl.empty());
    EXPECT_TRUE(defaults->overrideCollectorUrl.empty());
}

}  // namespace
