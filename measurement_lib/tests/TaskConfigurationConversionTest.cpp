#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>

#include "RunnerConfiguration.h"
#include "dto/LmapControlDto.h"
#include "helper/BoostJsonHelper.h"
#include "json/LmapControlJson.h"
#include "service/Log.h"
#include "dto/MeasurementTypeParameters.h"
#include "service/MeasurementExecutorService.h"
#include "service/RunTaskConfigurations.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/QosTaskConfigurations.h"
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
  "schedules": [
    {"name": "on start", "start": "immediate", "action": [
      {"name": "qos now", "task": "QOS", "option": [
        {"name": "server_addr", "value": "qos.example"}, {"name": "server_port", "value": "5233"},
        {"name": "objectives", "value": "", "measurement_parameters": {"deserialize_type": "qos_params",
          "objectives": {"DNS": [{"qostest": "DNS", "qos_test_uid": "7", "concurrency_group": 3,
                                  "host": "example.org", "record": "A"}]}}}]}]}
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
    const auto run = executor.parseIntoTaskConfiguration(*parsed);
    const auto& list = run.list();
    EXPECT_EQ(describe(list), (std::vector<std::string>{"VYL@50", "TCP@201", "UDP@202", "PROGRAM_CLIENT_SYSINFO@0"}));

    ASSERT_NE(dynamic_cast<VylTaskConfiguration*>(list[0]), nullptr);
    const auto& speed = *static_cast<VylTaskConfiguration*>(list[0]);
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
        EXPECT_EQ(describe(executor.parseIntoTaskConfiguration(*parsed).list()), c.expected);
        EXPECT_EQ(infos.size(), c.infos);
    }
}

// Every SPEED task gives a configuration of its own, which lives as long as
// the run's configurations.
TEST_F(ConversionTest, EverySpeedTaskGivesItsOwnConfiguration) {
    parsed->tasks.push_back(LmapTaskDto{});
    parsed->tasks.back().name = "SPEED";
    const auto run = executor.parseIntoTaskConfiguration(*parsed);
    const auto& list = run.list();
    ASSERT_EQ(std::count_if(list.begin(), list.end(), [](auto* c) { return c->qostest == "VYL"; }), 2);
    EXPECT_EQ(list.front()->host, "speed.example");
    EXPECT_NE(list.front(), list[1]);
}

// Everything of a configuration that a task reads, whatever its class.
std::string render(const TaskConfiguration& c) {
    std::string text = std::string(typeid(c).name()) + " " + c.qostest + " uid=" + c.qos_test_uid +
                       " cc=" + std::to_string(c.concurrency_group) + " timeout=" + c.timeout + " host=" + c.host +
                       " port=" + c.server_port + " addr=" + c.server_addr + " agent=" + c.agent_uuid;
    if (const auto* speed = dynamic_cast<const VylTaskConfiguration*>(&c)) {
        text += " speedPort=" + std::to_string(speed->port) + " tls=" + std::to_string(speed->use_tls) +
                " token=" + speed->auth_token;
    }
    if (const auto* program = dynamic_cast<const ProgramTaskConfiguration*>(&c)) {
        text += " task=" + program->taskName + " program=" + program->program + " arguments=" + program->arguments;
    }
    if (const auto* dns = dynamic_cast<const DnsTaskConfiguration*>(&c)) {
        text += " dnsHost=" + dns->host + " record=" + dns->record.value_or("-");
    }
    return text;
}

std::vector<std::string> render(const RunTaskConfigurations& run) {
    std::vector<std::string> out;
    for (const auto* c : run.list()) out.push_back(render(*c));
    return out;
}

// The objectives as the document holds them: type, uid and group.
std::vector<std::string> objectivesOf(const LmapControlDto& document) {
    std::vector<std::string> out;
    auto collect = [&](const std::vector<LmapOptionDto>& options) {
        for (const auto& option : options) {
            const auto* qos = dynamic_cast<const QoSMeasurementTypeParameters*>(option.measurement_parameters.get());
            if (qos == nullptr) continue;
            out.push_back("values=" + std::to_string(qos->optionValues.size()));
            for (const auto& [type, list] : qos->objectives) {
                for (const auto& c : list) {
                    out.push_back(type + "/" + c->qos_test_uid + "@" + std::to_string(c->concurrency_group) +
                                  " addr=" + c->server_addr + " agent=" + c->agent_uuid);
                }
            }
        }
    };
    for (const auto& task : document.tasks) collect(task.option);
    for (const auto& schedule : document.schedules) {
        for (const auto& action : schedule.action) collect(action.option);
    }
    return out;
}

// Converting one document twice, either way, gives the same configurations,
// and the document is left as it was read.
TEST_F(ConversionTest, ConvertingADocumentTwiceGivesTheSameConfigurations) {
    const auto asRead = objectivesOf(*parsed);
    auto sorted = asRead;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<std::string>{"DNS/7@3 addr= agent=", "TCP/1@1 addr= agent=",
                                                "UDP/2@2 addr= agent=", "values=0", "values=0"}));

    const auto first = executor.parseIntoTaskConfiguration(*parsed);
    const auto second = executor.parseIntoTaskConfiguration(*parsed);
    EXPECT_EQ(describe(second.list()),
              (std::vector<std::string>{"VYL@50", "TCP@201", "UDP@202", "PROGRAM_CLIENT_SYSINFO@0"}));
    EXPECT_EQ(render(first), render(second));
    for (std::size_t i = 0; i < first.size() && i < second.size(); ++i) {
        EXPECT_NE(first.list()[i], second.list()[i]) << "each run has configurations of its own";
    }

    const auto scheduledFirst = executor.parseIntoTaskConfiguration(*parsed, "immediate");
    const auto scheduledSecond = executor.parseIntoTaskConfiguration(*parsed, "immediate");
    EXPECT_EQ(describe(scheduledSecond.list()), (std::vector<std::string>{"DNS@3"}));
    EXPECT_EQ(render(scheduledFirst), render(scheduledSecond));
    EXPECT_NE(render(scheduledSecond).front().find("dnsHost=example.org record=A"), std::string::npos);

    EXPECT_EQ(objectivesOf(*parsed), asRead);
}

// One hostile objective beside a good one in a QOS task: the hostile one is
// refused with a warning that names it and says why, the good one runs.
TEST(HostileObjectives, AreRefusedAloneWithAWarningThatSaysWhy) {
    struct Case {
        const char* name;
        const char* objective;       // of uid "9"
        std::string expectedGroups;  // of the objectives that run
        const char* logger;
        const char* warning;         // a part of the warning; empty: none
    };
    const Case cases[] = {
        {"negative group", R"({"qostest": "TCP", "qos_test_uid": "9", "concurrency_group": -1})", "TCP/1@201",
         "LmapControlJson", "refused QoS objective of type TCP (qos_test_uid 9): member concurrency_group: "},
        {"time-out as a number", R"({"qostest": "TCP", "qos_test_uid": "9", "timeout": 5000000000})", "TCP/1@201",
         "LmapControlJson", "refused QoS objective of type TCP (qos_test_uid 9): member timeout: value is not a string"},
        {"group the offset would wrap", R"({"qostest": "TCP", "qos_test_uid": "9", "concurrency_group": 4294967295})",
         "TCP/1@201", "MeasurementExecutorService",
         "refused QoS objective TCP with uid 9: its concurrency group 4294967295 leaves no room for the offset 200"},
        {"largest group that fits", R"({"qostest": "TCP", "qos_test_uid": "9", "concurrency_group": 4294967095})",
         "TCP/1@201 TCP/9@4294967295", "MeasurementExecutorService", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string(R"({"tasks": [{"name": "QOS", "program": "", "option": [
            {"name": "objectives", "value": "", "measurement_parameters": {"deserialize_type": "qos_params",
              "objectives": {"TCP": [{"qostest": "TCP", "qos_test_uid": "1", "concurrency_group": 1}, )") +
                                 c.objective + "]}}}]}]}";
        tervane::testing::ScopedLogCapture log(c.logger, Poco::Message::PRIO_WARNING);
        const auto parsed = BoostJsonHelper::parseToStruct<std::unique_ptr<LmapControlDto>>(text);
        MeasurementExecutorService executor;
        const auto run = executor.parseIntoTaskConfiguration(*parsed);
        std::string groups;
        for (const auto* configuration : run.list()) {
            groups += (groups.empty() ? "" : " ") + configuration->qostest + "/" + configuration->qos_test_uid + "@" +
                      std::to_string(configuration->concurrency_group);
        }
        EXPECT_EQ(groups, c.expectedGroups);
        if (*c.warning == '\0') {
            EXPECT_TRUE(log->texts().empty()) << log->texts().front();
        } else {
            EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_WARNING, c.warning))
                << (log->texts().empty() ? "(no warning)" : log->texts().front());
        }
    }
}

}  // namespace

namespace {

// The numbers of a SPEED task come in as option texts and go into typed
// members once: what is no whole number or lies outside the option's range
// keeps the default and is told in a warning that names the option; nothing
// is cut to fit.
TEST(SpeedOptionNumbers, AreTakenWholeOrRefusedNamingTheOption) {
    struct Case {
        const char* option;
        const char* value;
        std::function<std::uint64_t(const VylTaskConfiguration&)> member;
        std::uint64_t expected;
        const char* warning;  // empty: none
    };
    const auto port = [](const VylTaskConfiguration& c) { return c.port; };
    const auto udp = [](const VylTaskConfiguration& c) { return c.port_udp; };
    const auto down = [](const VylTaskConfiguration& c) { return c.download_duration_seconds; };
    const auto up = [](const VylTaskConfiguration& c) { return c.upload_duration_seconds; };
    const Case cases[] = {
        {"server_port", "8443", port, 8443, ""},
        {"server_port", "65535", port, 65535, ""},
        {"server_port", "112081", port, 443,
         "failed to parse port w/error: option server_port: '112081' is not a whole number from 1 to 65535"},
        {"server_port", "70000", port, 443,
         "failed to parse port w/error: option server_port: '70000' is not a whole number from 1 to 65535"},
        {"server_port", "-1", port, 443,
         "failed to parse port w/error: option server_port: '-1' is not a whole number from 1 to 65535"},
        {"server_port", "0", port, 443,
         "failed to parse port w/error: option server_port: '0' is not a whole number from 1 to 65535"},
        {"server_port", "6142abc", port, 443,
         "failed to parse port w/error: option server_port: '6142abc' is not a whole number from 1 to 65535"},
        {"server_port", " 80", port, 443,
         "failed to parse port w/error: option server_port: ' 80' is not a whole number from 1 to 65535"},
        {"server_port", "+80", port, 443,
         "failed to parse port w/error: option server_port: '+80' is not a whole number from 1 to 65535"},
        {"server_port", "18446744073709551616", port, 443,
         "failed to parse port w/error: option server_port: '18446744073709551616' is not a whole number from 1 to "
         "65535"},
        {"server_port", "00080", port, 80, ""},
        {"server_port", "", port, 443,
         "failed to parse port w/error: option server_port: '' is not a whole number from 1 to 65535"},
        {"server_port_udp", "7000", udp, 7000, ""},
        {"server_port_udp", "70000", udp, 6142,
         "failed to parse port w/error: option server_port_udp: '70000' is not a whole number from 1 to 65535"},
        {"download_duration_seconds", "30", down, 30, ""},
        {"download_duration_seconds", "-1", down, 10,
         "failed to parse download_duration_seconds w/error: option download_duration_seconds: '-1' is not a whole "
         "number from 1 to 3600"},
        {"download_duration_seconds", "4294967297", down, 10,
         "failed to parse download_duration_seconds w/error: option download_duration_seconds: '4294967297' is not "
         "a whole number from 1 to 3600"},
        {"upload_duration_seconds", "0", up, 10,
         "failed to parse upload_duration_seconds w/error: option upload_duration_seconds: '0' is not a whole "
         "number from 1 to 3600"},
        {"upload_duration_seconds", "12s", up, 10,
         "failed to parse upload_duration_seconds w/error: option upload_duration_seconds: '12s' is not a whole "
         "number from 1 to 3600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " = '" + c.value + "'");
        const std::string text = std::string(R"({"tasks": [{"name": "SPEED", "program": "", "option": [
            {"name": "server_addr", "value": "speed.example"}, {"name": ")") +
                                 c.option + R"(", "value": ")" + c.value + R"("}]}]})";
        const auto parsed = BoostJsonHelper::parseToStruct<std::unique_ptr<LmapControlDto>>(text);
        tervane::testing::ScopedLogCapture log("MeasurementExecutorService", Poco::Message::PRIO_WARNING);
        MeasurementExecutorService executor;
        const auto run = executor.parseIntoTaskConfiguration(*parsed);
        ASSERT_EQ(run.size(), 1u);
        const auto* speed = dynamic_cast<const VylTaskConfiguration*>(run.list()[0]);
        ASSERT_NE(speed, nullptr);
        EXPECT_EQ(c.member(*speed), c.expected);
        if (*c.warning == '\0') {
            EXPECT_TRUE(log->texts().empty()) << log->texts().front();
        } else {
            EXPECT_TRUE(log->has(Poco::Message::PRIO_WARNING, c.warning)) << ::testing::PrintToString(log->texts());
        }
    }
}

// The QoS server's port and the numbers of the QoS objectives: the same
// reading; an objective with a number that does not fit is refused alone.
TEST(QosOptionNumbers, AreTakenWholeOrRefusedNamingTheOption) {
    struct Case {
        const char* name;
        const char* serverPort;
        const char* objective;     // of uid "9", beside a good TCP objective of uid "1"
        std::uint16_t qosPort;     // of the run configuration
        std::string objectives;    // the uids that run
        const char* warning;       // empty: none
    };
    const Case cases[] = {
        {"all fit", "5233", R"({"qostest": "UDP", "qos_test_uid": "9", "out_port": "65535", "out_num_packets": "10",
           "delay": "1000000", "timeout": "5000000000"})", 5233, "1 9", ""},
        {"server port too high", "70000", R"({"qostest": "TCP", "qos_test_uid": "9", "out_port": "5000"})", 0, "1 9",
         "Error parsing qqs server port (70000): option server_port: '70000' is not a whole number from 1 to 65535"},
        {"server port with a tail", "6142abc", R"({"qostest": "TCP", "qos_test_uid": "9", "out_port": "5000"})", 0,
         "1 9",
         "Error parsing qqs server port (6142abc): option server_port: '6142abc' is not a whole number from 1 to "
         "65535"},
        {"TCP port too high", "5233", R"({"qostest": "TCP", "qos_test_uid": "9", "out_port": "112081"})", 5233, "1",
         "refused QoS objective TCP with uid 9: option out_port: '112081' is not a whole number from 1 to 65535"},
        {"UDP port negative", "5233", R"({"qostest": "UDP", "qos_test_uid": "9", "out_port": "-1"})", 5233, "1",
         "refused QoS objective UDP with uid 9: option out_port: '-1' is not a whole number from 1 to 65535"},
        {"proxy port with a tail", "5233",
         R"({"qostest": "NON_TRANSPARENT_PROXY", "qos_test_uid": "9", "port": "6142abc"})", 5233, "1",
         "refused QoS objective NON_TRANSPARENT_PROXY with uid 9: option port: '6142abc' is not a whole number from "
         "1 to 65535"},
        {"SIP count and port", "5233", R"({"qostest": "SIP", "qos_test_uid": "9", "port": "0", "count": "-3"})", 5233,
         "1",
         "refused QoS objective SIP with uid 9: option port: '0' is not a whole number from 1 to 65535; option "
         "count: '-3' is not a whole number from 0 to 1000000"},
        {"VoIP port", "5233", R"({"qostest": "VOIP", "qos_test_uid": "9", "out_port": "99999"})", 5233, "1",
         "refused QoS objective VOIP with uid 9: option out_port: '99999' is not a whole number from 1 to 65535"},
        {"negative time-out", "5233", R"({"qostest": "TCP", "qos_test_uid": "9", "out_port": "5000",
           "timeout": "-1"})", 5233, "1",
         "refused QoS objective TCP with uid 9: option timeout: '-1' is not a whole number from 0 to "
         "86400000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string(R"({"tasks": [{"name": "QOS", "program": "", "option": [
            {"name": "server_addr", "value": "qos.example"}, {"name": "server_port", "value": ")") +
                                 c.serverPort + R"("},
            {"name": "objectives", "value": "", "measurement_parameters": {"deserialize_type": "qos_params",
              "objectives": {"TCP": [{"qostest": "TCP", "qos_test_uid": "1", "out_port": "5000"}, )" +
                                 c.objective + "]}}}]}]}";
        const auto parsed = BoostJsonHelper::parseToStruct<std::unique_ptr<LmapControlDto>>(text);
        tervane::testing::ScopedLogCapture log("MeasurementExecutorService", Poco::Message::PRIO_WARNING);
        MeasurementExecutorService executor;
        RunnerConfiguration configuration;
        executor.runnerConfiguration = &configuration;
        const auto run = executor.parseIntoTaskConfiguration(*parsed);
        EXPECT_EQ(configuration.qosServerPort, c.qosPort);
        std::vector<std::string> taken;
        for (const auto* objective : run.list()) taken.push_back(objective->qos_test_uid);
        std::sort(taken.begin(), taken.end());  // one group: in no fixed order
        std::string uids;
        for (const auto& uid : taken) uids += (uids.empty() ? "" : " ") + uid;
        EXPECT_EQ(uids, c.objectives);
        if (*c.warning == '\0') {
            EXPECT_TRUE(log->texts().empty()) << log->texts().front();
        } else {
            EXPECT_TRUE(log->has(Poco::Message::PRIO_WARNING, c.warning)) << ::testing::PrintToString(log->texts());
        }
    }
}

}  // namespace
