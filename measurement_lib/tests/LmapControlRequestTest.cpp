#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RunnerConfiguration.h"
#include "dto/LmapControlDto.h"
#include "helper/BoostJsonHelper.h"
#include "json/LmapControlJson.h"
#include "service/RequestCreationService.h"
#include "service/RequestProcessorService.h"
#include "service/SystemInformationService.h"

namespace tervane::measurement_library {
namespace {

struct Capability {
    std::string name;
    std::string version;
    std::optional<std::string> peer;
    bool operator==(const Capability&) const = default;
};

std::vector<Capability> capabilitiesOf(const LmapControlDto& document) {
    std::vector<Capability> out;
    for (const LmapCapabilityTaskDto& task : document.capabilities.tasks) {
        out.push_back({task.name, task.version, task.selected_measurement_peer_identifier});
    }
    return out;
}

// The service is process-wide: each test sets what it needs and puts back what was there.
class LmapControlRequest : public ::testing::Test {
protected:
    void SetUp() override {
        auto application = saved_;
        application.appVersionName.clear();
        application.appVersionCode = 0;
        SystemInformationService::setApplicationInformation(application);
    }
    void TearDown() override { SystemInformationService::setApplicationInformation(saved_); }

    static void setVersion(const std::string& name, int code) {
        auto application = SystemInformationService::applicationInformation();
        application.appVersionName = name;
        application.appVersionCode = code;
        SystemInformationService::setApplicationInformation(application);
    }

    RequestCreationService& service_ = RequestCreationService::get();

private:
    SystemInformationService::ApplicationInformation saved_ = SystemInformationService::applicationInformation();
};

TEST_F(LmapControlRequest, WithoutARunConfigurationItAsksForSpeedAndQosOnly) {
    const std::unique_ptr<LmapControlDto> request = service_.createLmapControlDto(nullptr, {});
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(capabilitiesOf(*request),
              (std::vector<Capability>{{"SPEED", "1.0.0", std::nullopt}, {"QOS", "1.0.0", std::nullopt}}));
    EXPECT_EQ(request->capabilities.version, "1.0.0");
    EXPECT_FALSE(request->agent.agent_id.has_value());
    EXPECT_EQ(request->agent.group_id, "probe_runner");
    const ApiRequestInfo& info = request->additional_request_info;
    EXPECT_FALSE(info.certified_measurement_uuid.has_value());
    EXPECT_EQ(info.agent_type, "DESKTOP");
    EXPECT_EQ(info.os_platform, "macOS");
    EXPECT_EQ(info.api_level, "v1");
    EXPECT_TRUE(info.boardid.has_value());
    EXPECT_TRUE(request->tasks.empty());
    EXPECT_TRUE(request->schedules.empty());
    EXPECT_TRUE(request->events.empty());
    EXPECT_EQ(BoostJsonHelper::print(request->additional_response_info), "{}");
    EXPECT_EQ(request->keyTranslations, LmapControlDto().keyTranslations);
}

TEST_F(LmapControlRequest, CarriesTheAgentAndThePeerOfTheRun) {
    const std::unique_ptr<LmapControlDto> request = service_.createLmapControlDto(nullptr, {"0b8e6c1d-agent", "peer-3"});
    EXPECT_EQ(request->agent.agent_id, "0b8e6c1d-agent");
    EXPECT_EQ(request->additional_request_info.agent_uuid, "0b8e6c1d-agent");
    EXPECT_EQ(capabilitiesOf(*request),
              (std::vector<Capability>{{"SPEED", "1.0.0", "peer-3"}, {"QOS", "1.0.0", std::nullopt}}));
}

TEST_F(LmapControlRequest, ACertifiedMeasurementAlsoAsksForProgramTasks) {
    RunnerConfiguration configuration;
    const std::unique_ptr<LmapControlDto> noParameters = service_.createLmapControlDto(&configuration, {});
    EXPECT_EQ(capabilitiesOf(*noParameters).size(), 2u);

    configuration.startMeasurementParameters = std::make_shared<StartMeasurementParameters>();
    const std::unique_ptr<LmapControlDto> plain = service_.createLmapControlDto(&configuration, {});
    EXPECT_EQ(capabilitiesOf(*plain).size(), 2u);
    EXPECT_FALSE(plain->additional_request_info.certified_measurement_uuid.has_value());

    configuration.startMeasurementParameters->certifiedMeasurementUuid = "cert-1";
    const std::unique_ptr<LmapControlDto> certified = service_.createLmapControlDto(&configuration, {});
    EXPECT_EQ(capabilitiesOf(*certified),
              (std::vector<Capability>{{"SPEED", "1.0.0", std::nullopt},
                                       {"QOS", "1.0.0", std::nullopt},
                                       {"PROGRAM", "1.0.0", std::nullopt}}));
    EXPECT_EQ(certified->additional_request_info.certified_measurement_uuid, "cert-1");
}

struct VersionCase {
    const char* name;
    std::string versionName;
    int versionCode;
    std::string expected;
};

TEST_F(LmapControlRequest, TheCapabilityVersionIsTheApplicationsVersion) {
    const std::vector<VersionCase> cases = {
        {"name and code", "2.1.0", 42, "2.1.0+42"},
        {"name only", "2.1.0", 0, "2.1.0"},
        {"code only", "", 42, "1.0.0"},
        {"neither", "", 0, "1.0.0"},
        {"negative code", "3.0", -1, "3.0"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        setVersion(c.versionName, c.versionCode);
        EXPECT_EQ(service_.createLmapControlDto(nullptr, {})->capabilities.version, c.expected);
    }
}

TEST_F(LmapControlRequest, OnTheWireTheRequestCarriesOnlyTheWireFormOfItsPairs) {
    for (const bool agentKnown : {false, true}) {
        SCOPED_TRACE(agentKnown ? "agent known" : "agent unknown");
        RequestIdentity identity;
        if (agentKnown) {
            identity.agentUuid = "agent_id group_id default";
        }
        const std::unique_ptr<LmapControlDto> request = service_.createLmapControlDto(nullptr, identity);
        std::string text = BoostJsonHelper::print(*request);
        RequestProcessorService::get().processRequest(request.get(), text);

        const boost::json::value wire = BoostJsonHelper::parse(text);
        const boost::json::object& root = wire.as_object();
        EXPECT_TRUE(root.contains("additional-request-info"));
        EXPECT_TRUE(root.contains("additional-response-info"));
        const boost::json::object& agent = root.at("agent").as_object();
        EXPECT_EQ(agent.at("group-id").as_string(), "probe_runner");
        EXPECT_EQ(agent.contains("agent-id"), agentKnown);
        for (const auto& [internal, wireKey] : request->keyTranslations) {
            EXPECT_EQ(text.find('"' + internal + "\":"), std::string::npos) << internal;
        }
        if (agentKnown) {
            // The identifier's text is a value: it stays as it was.
            EXPECT_EQ(agent.at("agent-id").as_string(), "agent_id group_id default");
            EXPECT_EQ(root.at("additional-request-info").as_object().at("agent_uuid").as_string(),
                      "agent_id group_id default");
        }
    }
}

}  // namespace
}  // namespace tervane::measurement_library
