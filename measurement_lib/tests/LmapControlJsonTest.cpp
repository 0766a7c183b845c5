#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "dto/LmapControlDto.h"
#include "helper/BoostJsonHelper.h"
#include "json/LmapControlJson.h"
#include "tasks/QosTaskConfigurations.h"

namespace tervane::measurement_library {
namespace {

using DocumentPtr = std::unique_ptr<LmapControlDto>;

DocumentPtr read(const std::string& text) { return BoostJsonHelper::parseToStruct<DocumentPtr>(text); }

std::string fixtureText(const std::string& name) {
    std::ifstream in(std::string(VYL_FIXTURE_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One option with the given parameters text, inside a minimal document.
std::string withParameters(const std::string& parameters) {
    return R"({"tasks":[{"name":"T","option":[{"name":"o","value":"v","measurement_parameters":)" + parameters +
           R"(}],"program":""}]})";
}

const MeasurementTypeParameters* parametersOf(const LmapControlDto& document) {
    return document.tasks.at(0).option.at(0).measurement_parameters.get();
}

std::string withEventType(const std::string& eventType) {
    return R"({"events":[{"name":"e","random_spread":3,"eventType":)" + eventType + "}]}";
}

std::string withSchedule(const std::string& members) {
    return R"({"schedules":[{"name":"s")" + members + "}]}";
}

std::string enumError(const std::string& name, const std::type_info& type) {
    return "Invalid enumerator name '" + name + "' for enum type '" + type.name() + "'";
}

TEST(LmapControlJson, AnEmptyObjectIsTheDefaultDocument) {
    const DocumentPtr document = read("{}");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->capabilities.version, "1.0.0");
    EXPECT_TRUE(document->capabilities.tag.empty());
    EXPECT_TRUE(document->capabilities.tasks.empty());
    EXPECT_TRUE(document->tasks.empty());
    EXPECT_TRUE(document->schedules.empty());
    EXPECT_TRUE(document->events.empty());
    EXPECT_EQ(document->keyTranslations, LmapControlDto().keyTranslations);
    EXPECT_EQ(BoostJsonHelper::print(*document),
              R"({"capabilities":{"version":"1.0.0","tag":[],"tasks":[]},"agent":{},"tasks":[],"events":[],)"
              R"("additional_request_info":{"anonymous_mode":false},"additional_response_info":{},"schedules":[]})");
}

// The internal form as a file holds it: every member of every part arrives typed.
TEST(LmapControlJson, ReadsEveryPartOfADocumentInItsInternalForm) {
    const DocumentPtr document = read(fixtureText("control-internal.json"));
    ASSERT_NE(document, nullptr);

    EXPECT_EQ(document->capabilities.version, "2.0.0");
    EXPECT_EQ(document->capabilities.tag, (std::vector<std::string>{"desktop", "default"}));
    ASSERT_EQ(document->capabilities.tasks.size(), 2u);
    EXPECT_EQ(document->capabilities.tasks[0].selected_measurement_peer_identifier, "peer-7");
    EXPECT_FALSE(document->capabilities.tasks[1].selected_measurement_peer_identifier.has_value());
    EXPECT_EQ(document->agent.agent_id, "5e0c1a2b-7d3f-4c1e-9a40-1f2e3d4c5b6a");
    EXPECT_EQ(document->agent.group_id, "probe_runner");
    EXPECT_EQ(document->additional_response_info.public_ip, "192.0.2.10");
    EXPECT_EQ(document->additional_request_info.agent_uuid, "5e0c1a2b-7d3f-4c1e-9a40-1f2e3d4c5b6a");

    ASSERT_EQ(document->tasks.size(), 3u);
    const LmapTaskDto& speed = document->tasks[0];
    EXPECT_EQ(speed.name, "SPEED");
    ASSERT_EQ(speed.option.size(), 10u);
    EXPECT_EQ(speed.option[6].name, "auth_token");
    EXPECT_EQ(speed.option[6].value, "tok-3f9a-secret");
    EXPECT_EQ(speed.option[8].name, "default");
    EXPECT_EQ(speed.option[8].value, "agent-id execution-mode default isDefault");
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(speed.option[i].measurement_parameters, nullptr) << i;
    }
    const auto* speedParameters =
        dynamic_cast<const SpeedMeasurementTypeParameters*>(speed.option[9].measurement_parameters.get());
    ASSERT_NE(speedParameters, nullptr);
    EXPECT_EQ(speedParameters->deserialize_type, "speed_params");
    EXPECT_EQ(speedParameters->measurement_server.base_url, "https://measure.example.test:8443");
    ASSERT_NE(speedParameters->measurement_configuration, nullptr);
    const SpeedMeasurementConfiguration& classes = *speedParameters->measurement_configuration;
    ASSERT_EQ(classes.upload.size(), 1u);
    EXPECT_EQ(classes.upload[0].isDefault, true);
    EXPECT_EQ(classes.upload[0].streams, 4);
    EXPECT_EQ(classes.upload[0].frameSize, 32768);
    EXPECT_EQ(classes.upload[0].bounds.lower, 0.0);
    EXPECT_EQ(classes.upload[0].bounds.upper, 1.5);
    ASSERT_EQ(classes.download.size(), 2u);
    EXPECT_EQ(classes.download[0].isDefault, false);
    EXPECT_EQ(classes.download[0].bounds.upper, 1000.5);
    EXPECT_FALSE(classes.download[1].isDefault.has_value());
    EXPECT_EQ(classes.download[1].bounds.lower, 0.25);

    const LmapTaskDto& qos = document->tasks[1];
    const auto* qosParameters =
        dynamic_cast<const QoSMeasurementTypeParameters*>(qos.option.at(3).measurement_parameters.get());
    ASSERT_NE(qosParameters, nullptr);
    EXPECT_EQ(qosParameters->deserialize_type, "qos_params");
    EXPECT_TRUE(qosParameters->optionValues.empty());
    ASSERT_EQ(qosParameters->objectives.size(), 5u);
    const auto& tcp = qosParameters->objectives.at("TCP");
    ASSERT_EQ(tcp.size(), 2u);
    const auto* firstTcp = dynamic_cast<const TcpTaskConfiguration*>(tcp[0].get());
    ASSERT_NE(firstTcp, nullptr);
    EXPECT_EQ(firstTcp->qos_test_uid, "101");
    EXPECT_EQ(firstTcp->timeout, "3000000000");
    EXPECT_EQ(firstTcp->in_port, "5001");
    const auto* secondTcp = dynamic_cast<const TcpTaskConfiguration*>(tcp[1].get());
    ASSERT_NE(secondTcp, nullptr);
    EXPECT_EQ(secondTcp->qostest, "tcp");
    // Keys the objective lacks keep the configuration's defaults.
    EXPECT_EQ(secondTcp->timeout, "10000000000");
    EXPECT_EQ(secondTcp->server_port, "443");
    EXPECT_EQ(secondTcp->in_port, "");
    EXPECT_NE(dynamic_cast<const UdpTaskConfiguration*>(qosParameters->objectives.at("UDP").at(0).get()), nullptr);
    const auto* dns = dynamic_cast<const DnsTaskConfiguration*>(qosParameters->objectives.at("DNS").at(0).get());
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(dns->host, "example.test");
    EXPECT_EQ(dns->record, "AAAA");
    EXPECT_FALSE(dns->resolver.has_value());  // 5 is no text
    const auto* voip = dynamic_cast<const VoipTaskConfiguration*>(qosParameters->objectives.at("VOIP").at(0).get());
    ASSERT_NE(voip, nullptr);
    EXPECT_EQ(voip->call_duration_ns, 2000000000u);
    EXPECT_EQ(voip->sample_rate, 8000u);
    EXPECT_EQ(voip->delay, "20000000.000000");
    // A type no reader knows keeps its place as an empty entry.
    ASSERT_EQ(qosParameters->objectives.at("FANCY").size(), 1u);
    EXPECT_EQ(qosParameters->objectives.at("FANCY")[0], nullptr);

    const LmapTaskDto& program = document->tasks[2];
    EXPECT_EQ(program.name, "PROGRAM_CLIENT_SYSINFO");
    EXPECT_EQ(program.program, "sysinfo");
    EXPECT_EQ(program.option.at(0).measurement_parameters, nullptr);  // "program_params" is never read

    ASSERT_EQ(document->events.size(), 3u);
    EXPECT_NE(dynamic_cast<const LmapImmediateEventDto*>(document->events[0].eventType.get()), nullptr);
    const auto* hourly = dynamic_cast<const LmapPeriodicEventDto*>(document->events[1].eventType.get());
    ASSERT_NE(hourly, nullptr);
    EXPECT_EQ(hourly->type, EventType::PERIODIC);
    EXPECT_EQ(hourly->interval, 3600u);
    EXPECT_EQ(hourly->start, "2024-05-01T12:00:00");
    EXPECT_EQ(hourly->end, "2024-06-01T12:00:00");
    EXPECT_EQ(document->events[1].random_spread, 30u);
    EXPECT_EQ(document->events[2].eventType, nullptr);  // "periodic" names no EventType
    EXPECT_EQ(document->events[2].name, "unnamed-kind");

    ASSERT_EQ(document->schedules.size(), 2u);
    const LmapScheduleDto& main = document->schedules[0];
    EXPECT_NE(main.stop, nullptr);
    EXPECT_EQ(main.executionMode, ExecutionMode::PIPELINED);
    EXPECT_EQ(main.state, LmapStateDto::RUNNING);
    EXPECT_EQ(main.suppressionTag, (std::vector<std::string>{"s1", "default"}));
    EXPECT_EQ(main.failures, 5u);
    EXPECT_EQ(main.lastInvocation, "2024-05-01T11:00:00");
    ASSERT_EQ(main.action.size(), 1u);
    const LmapActionDto& action = main.action[0];
    EXPECT_EQ(action.state, LmapStateDto::SUPPRESSED);
    EXPECT_EQ(action.lastStatus, -3);
    EXPECT_EQ(action.lastFailedStatus, 7);
    EXPECT_EQ(action.lastInvocation, "2024-05-01T11:00:01");
    EXPECT_EQ(action.lastCompletion, "2024-05-01T11:00:02");
    EXPECT_EQ(action.option.at(0).value, "http://collector.example.test/result");
    EXPECT_EQ(document->schedules[1].stop, nullptr);  // 5 is no stop
}

struct ParametersCase {
    const char* name;
    std::string parameters;
    const std::type_info* kind;  // null: no parameters
};

TEST(LmapControlJson, MeasurementParametersArePickedByTypeNameAndOtherwiseLeftOut) {
    const std::vector<ParametersCase> cases = {
        {"speed", R"({"deserialize_type":"speed_params"})", &typeid(SpeedMeasurementTypeParameters)},
        {"speed, upper case", R"({"deserialize_type":"SPEED_PARAMS"})", &typeid(SpeedMeasurementTypeParameters)},
        {"qos", R"({"deserialize_type":"qos_params","objectives":{}})", &typeid(QoSMeasurementTypeParameters)},
        {"qos, mixed case", R"({"deserialize_type":"Qos_Params"})", &typeid(QoSMeasurementTypeParameters)},
        {"program parameters are never read", R"({"deserialize_type":"program_params"})", nullptr},
        {"unknown type", R"({"deserialize_type":"speed"})", nullptr},
        {"no type", R"({"objectives":{}})", nullptr},
        {"type not a text", R"({"deserialize_type":5})", nullptr},
        {"null", "null", nullptr},
        {"a text", R"("speed_params")", nullptr},
        {"an array", "[]", nullptr},
        {"speed server not an object", R"({"deserialize_type":"speed_params","measurement_server":"x"})", nullptr},
        {"qos objectives not an object", R"({"deserialize_type":"qos_params","objectives":[]})", nullptr},
        {"qos objective list not an array", R"({"deserialize_type":"qos_params","objectives":{"TCP":{}}})",
         nullptr},
        // Refused on its own (with a warning): the parameters stay.
        {"qos objective that does not read",
         R"({"deserialize_type":"qos_params","objectives":{"TCP":[{"qostest":"TCP","timeout":null}]}})",
         &typeid(QoSMeasurementTypeParameters)},
        // No task type: an empty entry, as for an unknown type.
        {"qos objective not an object", R"({"deserialize_type":"qos_params","objectives":{"TCP":[5]}})",
         &typeid(QoSMeasurementTypeParameters)},
    };
    for (const ParametersCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DocumentPtr document = read(withParameters(c.parameters));
        ASSERT_NE(document, nullptr);
        const MeasurementTypeParameters* parameters = parametersOf(*document);
        if (c.kind == nullptr) {
            EXPECT_EQ(parameters, nullptr);
        } else {
            ASSERT_NE(parameters, nullptr);
            EXPECT_EQ(typeid(*parameters), *c.kind);
        }
        // The rest of the option is read either way.
        EXPECT_EQ(document->tasks[0].option[0].value, "v");
    }
}

struct SpeedConfigurationCase {
    const char* name;
    std::string configuration;
    bool kept;
};

TEST(LmapControlJson, ASpeedConfigurationThatDoesNotReadIsLeftOutButTheServerStays) {
    const std::vector<SpeedConfigurationCase> cases = {
        {"classes with integer bounds",
         R"({"upload":[{"streams":1,"frameSize":2,"bounds":{"lower":1,"upper":2}}],"download":[]})", true},
        {"isDefault of another kind is just absent", R"({"upload":[{"isDefault":"yes","streams":3}]})", true},
        {"streams as a text", R"({"upload":[{"streams":"8"}]})", false},
        {"frameSize beyond 32 bits", R"({"download":[{"frameSize":2147483648}]})", false},
        {"frameSize with a fraction", R"({"download":[{"frameSize":1.5}]})", false},
        {"bounds not an object", R"({"download":[{"bounds":[1,2]}]})", false},
        {"bound as a text", R"({"download":[{"bounds":{"lower":"0"}}]})", false},
        {"upload not an array", R"({"upload":{}})", false},
        {"a class that is not an object", R"({"upload":[1]})", false},
        {"not an object", R"("fast")", false},
        {"null", "null", false},
    };
    for (const SpeedConfigurationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DocumentPtr document =
            read(withParameters(R"({"deserialize_type":"speed_params","measurement_server":{"base_url":"u"},)"
                                R"("measurement_configuration":)" +
                                c.configuration + "}"));
        const auto* speed = dynamic_cast<const SpeedMeasurementTypeParameters*>(parametersOf(*document));
        ASSERT_NE(speed, nullptr);
        EXPECT_EQ(speed->measurement_server.base_url, "u");
        EXPECT_EQ(speed->measurement_configuration != nullptr, c.kept);
    }
    const DocumentPtr document = read(
        withParameters(R"({"deserialize_type":"speed_params","measurement_configuration":{"upload":[{"isDefault":"yes",)"
                       R"("streams":3,"bounds":{"lower":1,"upper":2}}]}})"));
    const auto* speed = dynamic_cast<const SpeedMeasurementTypeParameters*>(parametersOf(*document));
    ASSERT_NE(speed, nullptr);
    ASSERT_NE(speed->measurement_configuration, nullptr);
    const SpeedMeasurementClass& speedClass = speed->measurement_configuration->upload.at(0);
    EXPECT_FALSE(speedClass.isDefault.has_value());
    EXPECT_EQ(speedClass.streams, 3);
    EXPECT_EQ(speedClass.bounds.lower, 1.0);
    EXPECT_EQ(speedClass.bounds.upper, 2.0);
}

struct EventTypeCase {
    const char* name;
    std::string eventType;
    const std::type_info* kind;  // null: no event type
    EventType type;
};

TEST(LmapControlJson, EventTypesArePickedByTypeNameAndAnUnknownTypeLosesOnlyTheEventType) {
    const std::vector<EventTypeCase> cases = {
        {"periodic", R"({"deserialize_type":"event_periodic","type":"PERIODIC","interval":60})",
         &typeid(LmapPeriodicEventDto), EventType::PERIODIC},
        {"periodic, upper case", R"({"deserialize_type":"EVENT_PERIODIC","type":"IMMEDIATE"})",
         &typeid(LmapPeriodicEventDto), EventType::IMMEDIATE},
        {"immediate", R"({"deserialize_type":"event_immediate","type":"IMMEDIATE"})",
         &typeid(LmapImmediateEventDto), EventType::IMMEDIATE},
        {"immediate without type", R"({"deserialize_type":"event_immediate"})", &typeid(LmapImmediateEventDto),
         EventType::IMMEDIATE},
        {"type in lower case", R"({"deserialize_type":"event_immediate","type":"immediate"})", nullptr, {}},
        {"type not a name", R"({"deserialize_type":"event_periodic","type":"HOURLY"})", nullptr, {}},
        {"type not a text", R"({"deserialize_type":"event_periodic","type":1})", nullptr, {}},
        {"interval negative", R"({"deserialize_type":"event_periodic","interval":-1})", nullptr, {}},
        {"start not a text", R"({"deserialize_type":"event_periodic","start":5})", nullptr, {}},
        {"unknown kind", R"({"deserialize_type":"event_calendar","type":"PERIODIC"})", nullptr, {}},
        {"no kind", R"({"type":"PERIODIC"})", nullptr, {}},
        {"null", "null", nullptr, {}},
        {"a number", "5", nullptr, {}},
    };
    for (const EventTypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DocumentPtr document = read(withEventType(c.eventType));
        ASSERT_NE(document, nullptr);
        const LmapEventDto& event = document->events.at(0);
        EXPECT_EQ(event.name, "e");
        EXPECT_EQ(event.random_spread, 3u);
        if (c.kind == nullptr) {
            EXPECT_EQ(event.eventType, nullptr);
        } else {
            ASSERT_NE(event.eventType, nullptr);
            EXPECT_EQ(typeid(*event.eventType), *c.kind);
            EXPECT_EQ(event.eventType->type, c.type);
        }
    }
}

struct LenientCase {
    const char* name;
    std::string text;
    bool (*check)(const LmapControlDto&);
};

TEST(LmapControlJson, OptionalMembersOfTheWrongKindAreAbsentAndTheDocumentStaysReadable) {
    const std::vector<LenientCase> cases = {
        {"stop an object", withSchedule(R"(,"stop":{"at":"x"})"),
         [](const LmapControlDto& d) { return d.schedules[0].stop != nullptr; }},
        {"stop a number", withSchedule(R"(,"stop":5)"),
         [](const LmapControlDto& d) { return d.schedules[0].stop == nullptr; }},
        {"stop null", withSchedule(R"(,"stop":null)"),
         [](const LmapControlDto& d) { return d.schedules[0].stop == nullptr; }},
        {"schedule starts from its defaults", withSchedule(""),
         [](const LmapControlDto& d) {
             const LmapScheduleDto& s = d.schedules[0];
             return s.executionMode == ExecutionMode::SEQUENTIAL && s.state == LmapStateDto::ENABLED &&
                    s.invocations == 0 && s.action.empty();
         }},
        {"agent_id a number", R"({"agent":{"agent_id":5,"group_id":"g"}})",
         [](const LmapControlDto& d) { return !d.agent.agent_id && d.agent.group_id == "g"; }},
        {"peer identifier null", R"({"capabilities":{"tasks":[{"name":"SPEED","selected_measurement_peer_identifier":null}]}})",
         [](const LmapControlDto& d) {
             return d.capabilities.version == "1.0.0" && d.capabilities.tasks.at(0).version == "1.0.0" &&
                    !d.capabilities.tasks[0].selected_measurement_peer_identifier;
         }},
        {"statuses as integral floats and negatives", withSchedule(R"(,"action":[{"lastStatus":2.0,"lastFailedStatus":-9223372036854775808}])"),
         [](const LmapControlDto& d) {
             return d.schedules[0].action.at(0).lastStatus == 2 &&
                    d.schedules[0].action[0].lastFailedStatus == INT64_MIN;
         }},
        {"largest counter", withSchedule(R"(,"storage":18446744073709551615)"),
         [](const LmapControlDto& d) { return d.schedules[0].storage == UINT64_MAX; }},
        {"provider name a number", R"({"additional_response_info":{"provider_name":5,"public_ip":"x"}})",
         [](const LmapControlDto& d) {
             return !d.additional_response_info.provider_name && d.additional_response_info.public_ip == "x";
         }},
        {"unknown members are ignored", R"({"extra":[1,2],"agent":{"extra":{}},"tasks":[{"name":"T","x":1}]})",
         [](const LmapControlDto& d) { return d.tasks.size() == 1 && d.tasks[0].name == "T"; }},
        {"comments and trailing commas", "{/* c */ \"tasks\": [{\"name\": \"T\",},], // end\n}",
         [](const LmapControlDto& d) { return d.tasks.size() == 1; }},
    };
    for (const LenientCase& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentPtr document;
        ASSERT_NO_THROW(document = read(c.text));
        ASSERT_NE(document, nullptr);
        EXPECT_TRUE(c.check(*document));
    }
}

struct FailureCase {
    const char* name;
    std::string text;
    std::string enumMessage;  // empty: the JSON library's error
};

TEST(LmapControlJson, AMemberThatMustReadAndDoesNotFailsTheWholeDocument) {
    const std::vector<FailureCase> cases = {
        {"not JSON", R"({"tasks":[)", ""},
        {"empty text", "", ""},
        {"nested deeper than 32 levels", std::string(40, '[') + std::string(40, ']'), ""},
        {"root an array", "[]", ""},
        {"root null", "null", ""},
        {"capabilities a text", R"({"capabilities":"none"})", ""},
        {"capability version a number", R"({"capabilities":{"version":1}})", ""},
        {"agent a text", R"({"agent":"a"})", ""},
        {"tasks an object", R"({"tasks":{}})", ""},
        {"task not an object", R"({"tasks":[5]})", ""},
        {"task name a number", R"({"tasks":[{"name":5}]})", ""},
        {"option value null", R"({"tasks":[{"option":[{"value":null}]}]})", ""},
        {"request info an array", R"({"additional_request_info":[]})", ""},
        {"anonymous mode a text", R"({"additional_request_info":{"anonymous_mode":"no"}})", ""},
        {"events not an array", R"({"events":5})", ""},
        {"random spread negative", R"({"events":[{"random_spread":-1}]})", ""},
        {"counter with a fraction", withSchedule(R"(,"storage":1.5)"), ""},
        {"counter beyond 64 bits", withSchedule(R"(,"failures":18446744073709551616)"), ""},
        {"status beyond 64 bits", withSchedule(R"(,"action":[{"lastStatus":1e30}])"), ""},
        {"tag holding a number", withSchedule(R"(,"tag":["a",1])"), ""},
        {"execution mode a number", withSchedule(R"(,"executionMode":1)"), ""},
        {"execution mode in lower case", withSchedule(R"(,"executionMode":"parallel")"),
         enumError("parallel", typeid(ExecutionMode))},
        {"schedule state unknown", withSchedule(R"(,"state":"PAUSED")"), enumError("PAUSED", typeid(LmapStateDto))},
        {"action state in lower case", withSchedule(R"(,"action":[{"state":"enabled"}])"),
         enumError("enabled", typeid(LmapStateDto))},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.enumMessage.empty()) {
            EXPECT_THROW(read(c.text), boost::system::system_error);
        } else {
            try {
                read(c.text);
                ADD_FAILURE() << "read";
            } catch (const boost::system::system_error& error) {
                ADD_FAILURE() << error.what();
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), c.enumMessage);
            }
        }
    }
}

TEST(LmapControlJson, WritesEveryKeyInOrderAndLeavesParametersAndEventKindsOut) {
    LmapControlDto document;
    document.capabilities.tag = {"t"};
    document.capabilities.tasks.emplace_back("SPEED", "1.0.0", "peer");
    document.capabilities.tasks.emplace_back("QOS");
    document.agent.group_id = "probe_runner";
    LmapTaskDto task{"SPEED", {}, "p"};
    auto parameters = std::make_unique<SpeedMeasurementTypeParameters>();
    parameters->measurement_server.base_url = "u";
    task.option.push_back(LmapOptionDto{"o", "v", std::move(parameters)});
    document.tasks.push_back(std::move(task));
    auto periodic = std::make_unique<LmapPeriodicEventDto>();
    periodic->type = EventType::PERIODIC;
    periodic->interval = 60;
    document.events.push_back(LmapEventDto{18446744073709551615u, "e", std::move(periodic)});
    document.events.push_back(LmapEventDto{0, "f", nullptr});
    document.additional_response_info.public_ip = "192.0.2.1";
    LmapScheduleDto schedule;
    schedule.name = "s";
    schedule.stop = std::make_unique<LmapStopDto>();
    schedule.executionMode = static_cast<ExecutionMode>(7);
    schedule.state = LmapStateDto::DISABLED;
    schedule.overlaps = 3;
    LmapActionDto action;
    action.task = "SPEED";
    action.lastStatus = -2;
    action.storage = 1;
    schedule.action.push_back(std::move(action));
    document.schedules.push_back(std::move(schedule));
    document.schedules.emplace_back();

    EXPECT_EQ(
        BoostJsonHelper::print(document),
        R"({"capabilities":{"version":"1.0.0","tag":["t"],"tasks":[{"name":"SPEED","version":"1.0.0",)"
        R"("selected_measurement_peer_identifier":"peer"},{"name":"QOS","version":"1.0.0"}]},)"
        R"("agent":{"group_id":"probe_runner"},)"
        R"("tasks":[{"name":"SPEED","option":[{"name":"o","value":"v","measurement_parameters":null}],"program":"p"}],)"
        R"("events":[{"name":"e","random_spread":18446744073709551615,"eventType":{"type":"PERIODIC"}},)"
        R"({"name":"f","random_spread":0,"eventType":null}],)"
        R"("additional_request_info":{"anonymous_mode":false},"additional_response_info":{"public_ip":"192.0.2.1"},)"
        R"x("schedules":[{"name":"s","start":"","stop":{},"executionMode":"(unnamed)","tag":[],"suppressionTag":[],)x"
        R"("state":"DISABLED","storage":0,"invocations":0,"suppressions":0,"overlaps":3,"failures":0,)"
        R"("lastInvocation":"","action":[{"name":"","task":"SPEED","option":[],"destination":[],"tag":[],)"
        R"("suppressionTag":[],"state":"ENABLED","storage":1,"invocations":0,"suppressions":0,"overlaps":0,)"
        R"("failures":0,"lastInvocation":"","lastCompletion":"","lastStatus":-2,"lastMessage":"",)"
        R"("lastFailedStatus":0,"lastFailedMessage":""}]},)"
        R"({"name":"","start":"","stop":null,"executionMode":"SEQUENTIAL","tag":[],"suppressionTag":[],)"
        R"("state":"ENABLED","storage":0,"invocations":0,"suppressions":0,"overlaps":0,"failures":0,)"
        R"("lastInvocation":"","action":[]}]})");
}

TEST(LmapControlJson, AWrittenDocumentReadsBackWithoutParametersAndEventKinds) {
    const DocumentPtr original = read(fixtureText("control-internal.json"));
    const std::string printed = BoostJsonHelper::print(*original);
    const DocumentPtr again = read(printed);
    // The written event types hold no kind and so read as none; the rest survives.
    EXPECT_NE(BoostJsonHelper::print(*again), printed);
    for (LmapEventDto& event : original->events) {
        event.eventType.reset();
    }
    EXPECT_EQ(BoostJsonHelper::print(*again), BoostJsonHelper::print(*original));
    for (const LmapTaskDto& task : again->tasks) {
        for (const LmapOptionDto& option : task.option) {
            EXPECT_EQ(option.measurement_parameters, nullptr);
        }
    }
    for (const LmapEventDto& event : again->events) {
        EXPECT_EQ(event.eventType, nullptr);
    }
    EXPECT_NE(again->schedules.at(0).stop, nullptr);
    EXPECT_EQ(again->schedules.at(1).stop, nullptr);
}

TEST(LmapControlJson, ABigDocumentReadsAndIsDestroyedWithItsConfigurations) {
    // Many objectives and a long text; the document owns every configuration.
    std::string objectives;
    for (int i = 0; i < 20000; ++i) {
        objectives += std::string(i == 0 ? "" : ",") + R"({"qostest":"TCP","qos_test_uid":")" + std::to_string(i) +
                      R"(","in_port":"1"})";
    }
    const std::string longText(4u << 20, 'x');
    const DocumentPtr document = read(R"({"tasks":[{"name":")" + longText +
                                      R"(","option":[{"name":"o","value":"","measurement_parameters":)"
                                      R"({"deserialize_type":"qos_params","objectives":{"TCP":[)" +
                                      objectives + "]}}}]}]}");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->tasks.at(0).name.size(), longText.size());
    const auto* qos = dynamic_cast<const QoSMeasurementTypeParameters*>(parametersOf(*document));
    ASSERT_NE(qos, nullptr);
    ASSERT_EQ(qos->objectives.at("TCP").size(), 20000u);
    EXPECT_EQ(qos->objectives.at("TCP").back()->qos_test_uid, "19999");
}

}  // namespace
}  // namespace tervane::measurement_library
