#include <gtest/gtest.h>

#include "RunnerConfiguration.h"
#include "dto/LmapControlDto.h"
#include "helper/BoostJsonHelper.h"
#include "json/LmapControlJson.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "support/RecordingChannel.h"

using namespace tervane::measurement_library;
namespace vyl = tervane::vyl;

namespace {

// SPEED, QOS (TCP group 1, UDP group 2) and a program task, in internal form.
const char* document = R"({
  "tasks": [
    {"name": "SPEED", "program": "", "option": [
      {"name": "server_addr", "value": "speed.example"}, {"name": "server_port", "value": "abc"},
      {"name": "encryption", "value": "TRUE"}, {"name": "server_name", "value": "Loop"},
      {"name": "auth_token", "value": "t"}]},
    {"name": "QOS", "program": "", "option": [
      {"name": "server_addr", "value": "qos.example"}, {"name": "server_port", "value": "5233"},
      {"name": "encryption", "value": "TRUE"},
      {"name": "objectives", "value": "", "measurement_parameters": {"deserialize_type": "qos_params",
        "objectives": {"TCP": [{"qostest": "TCP", "qos_test_uid": "1", "concurrency_group": 1}],
                       "UDP": [{"qostest": "UDP", "qos_test_uid": "2", "concurrency_group": 2}]}}}]},
    {"name": "PROGRAM_CLIENT_SYSINFO", "program": "sysinfo", "option": [
      {"name": "arguments", "value": "first"}, {"name": "arguments", "value": "second"}]},
    {"name": "program_lower", "program": "x", "option": []}
  ],
  "additional_response_info": {"public_ip_as_name": "AS 1", "public_ip": "192.0.2.1"}
})";

class ConversionTest : public ::testing::Test {
protected:
    void SetUp() override {
        vyl::Log::onIntermediateResult = [this](const vyl::IntermediateMeasurementCallback& r) { infos.push_back(r); };
        executor.runnerConfiguration = &configuration;
        configuration.agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
        parsed = BoostJsonHelper::parseToStruct<std::unique_ptr<LmapControlDto>>(document);
    }
    void TearDown() override { vyl::Log::onIntermediateResult = &vyl::SysOutLogger::onIntermediateResult; }

    static std::vector<std::string> describe(const std::vector<TaskConfiguration*>& list) {
        std::vector<std::string> out;
        for (const auto* c : list) {
            const auto* program = dynamic_cast<const ProgramTaskConfiguration*>(c);
            out.push_back((program ? program->taskName : c->qostest) + "@" + std::to_string(c->concurrency_group));
        }
        return out;
    }

    MeasurementExecutorService executor;
    RunnerConfiguration configuration;
    std::unique_ptr<LmapControlDto> parsed;
    std::vector<vyl::IntermediateMeasurementCallback> infos;
};

TEST_F(ConversionTest, WholeDocumentWithoutStartParameters) {
    tervane::testing::ScopedLogCapture log("MeasurementExecutorService");
    auto list = executor.parseIntoTaskConfiguration(*parsed);
    EXPECT_EQ(describe(list), (std::vector<std::string>{"VYL@50", "TCP@201", "UDP@202", "PROGRAM_CLIENT_SYSINFO@0"}));

    const auto& speed = *parsed->speedTaskConfiguration;
    EXPECT_EQ(speed.host, "speed.example");
    EXPECT_EQ(speed.port, 443) << "a port that is no number keeps its default";
    EXPECT_FALSE(speed.use_tls) << "the speed test compares with \"true\" exactly";
    EXPECT_EQ(speed.timeout, "120000000000");
    EXPECT_TRUE(log->containsSubstring("failed to parse port w/error: "));

    EXPECT_EQ(configuration.qosServerHost, "qos.example");
    EXPECT_EQ(configuration.qosServerPort, 5233);
    EXPECT_TRUE(configuration.qosServerEncryption);
    for (auto* c : {list[1], list[2]}) {
        EXPECT_EQ(c->server_addr, "qos.example");
        EXPECT_EQ(c->server_port, "5233");
        EXPECT_EQ(c->agent_uuid, configuration.agentUuid);
    }
    EXPECT_EQ(static_cast<ProgramTaskConfiguration*>(list[3])->arguments, "first");

    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].currentPhase, "info");
    EXPECT_EQ(infos[0].serverName, "Loop");
    EXPECT_EQ(infos[0].providerName, "AS 1");
    EXPECT_EQ(infos[0].agentPublicIp, "192.0.2.1");
}

TEST_F(ConversionTest, StartParametersSwitchPartsOff) {
    struct Case {
        const char* name;
        bool performSpeed;
        bool performQos;
        std::map<std::string, bool> types;
        std::vector<std::string> expected;
        size_t infos;
    };
    const Case cases[] = {
        {"speed off", false, true, {{"TCP", true}, {"UDP", true}}, {"TCP@201", "UDP@202", "PROGRAM_CLIENT_SYSINFO@0"}, 0},
        {"qos off", true, false, {{"TCP", true}}, {"VYL@50", "PROGRAM_CLIENT_SYSINFO@0"}, 1},
        {"only TCP", true, true, {{"TCP", true}, {"UDP", false}}, {"VYL@50", "TCP@201", "PROGRAM_CLIENT_SYSINFO@0"}, 1},
        {"no types", true, true, {}, {"VYL@50", "PROGRAM_CLIENT_SYSINFO@0"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        infos.clear();
        auto start = std::make_shared<StartMeasurementParameters>();
        start->performSpeed = c.performSpeed;
        start->performQos = c.performQos;
        start->performQosType = c.types;
        executor.startMeasurementParameters = start;
        EXPECT_EQ(describe(executor.parseIntoTaskConfiguration(*parsed)), c.expected);
        EXPECT_EQ(infos.size(), c.infos);
    }
}

// A second SPEED task replaces the document's speed configuration; the first
// one, which the list still holds, stays alive with the document.
TEST_F(ConversionTest, EarlierSpeedConfigurationOutlivesItsReplacement) {
    parsed->tasks.push_back(LmapTaskDto{});
    parsed->tasks.back().name = "SPEED";
    auto list = executor.parseIntoTaskConfiguration(*parsed);
    ASSERT_EQ(std::count_if(list.begin(), list.end(), [](auto* c) { return c->qostest == "VYL"; }), 2);
    ASSERT_EQ(parsed->supersededSpeedTaskConfigurations.size(), 1u);
    EXPECT_EQ(list.front(), parsed->supersededSpeedTaskConfigurations.front().get());
    EXPECT_EQ(list.front()->host, "speed.example");  // readable: not destroyed
}

}  // namespace
