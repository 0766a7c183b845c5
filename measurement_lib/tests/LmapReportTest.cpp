#include <gtest/gtest.h>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "RunnerConfiguration.h"
#include "dto/ApiRequestInfo.h"
#include "dto/ApiResponse.h"
#include "dto/LmapReportDto.h"
#include "dto/MeasurementResultResponse.h"
#include "helper/BoostJsonHelper.h"
#include "helper/ProbeHelper.h"
#include "json/EnvelopeJson.h"
#include "json/ReportJson.h"
#include "peers/ControllerPeer.h"
#include "service/HttpConnectionServiceJson.h"
#include "service/RequestCreationService.h"
#include "service/RequestProcessorService.h"
#include "support/RecordingChannel.h"
#include "tasks/EngineTaskResults.h"
#include "tasks/QosTaskResults.h"
#include "tasks/VylTaskResult.h"

namespace tervane::measurement_library {
namespace {

using testing::ControllerPeer;
using testing::ScopedLogCapture;

constexpr const char* agentUuid = "5b7f1a3e-8c2d-4e6f-9a0b-1c2d3e4f5a6b";

ThroughputInfo throughput(std::string bytes, std::string durationNs, std::string relativeStartTimeNs) {
    ThroughputInfo info;
    info.bytes = std::move(bytes);
    info.durationNs = std::move(durationNs);
    info.relativeStartTimeNs = std::move(relativeStartTimeNs);
    return info;
}

boost::json::value readFixture(const std::string& name) {
    std::ifstream in(ControllerPeer::fixture(name));
    std::ostringstream text;
    text << in.rdbuf();
    return BoostJsonHelper::parse(text.str());
}

// The results of one run, owned here as the executor owns them.
struct RunResults {
    VylTaskResult speed;
    TcpTaskResult tcp;
    JavaTaskResult java;
    CommandLineTaskResult commandLine;
    ProgramTaskResult program;

    RunResults() {
        speed.objective_task_type = "NATIVE_VYL";
        speed.address = "measure.example.net";
        speed.port = "443";
        speed.encrypted = "1";
        speed.downloadInfos.push_back(
            throughput("120000000", "10000000000", "2000000000"));
        speed.uploadInfos.push_back(
            throughput("60000000", "10000000000", "14000000000"));
        speed.downloadStreamInfos.push_back({"6000000", "500000000", 0});
        speed.downloadStreamInfos.push_back({"5800000", "500000000", 1});

        tcp.objective_id = 11;
        tcp.qos_test_uid = "11";
        tcp.objective_concurrency_group = 200;
        tcp.objective_task_type = "TCP";
        tcp.test_type = "tcp";
        tcp.status = "OK";
        tcp.start_time_ns = 5000;
        tcp.duration_ns = 1000;
        tcp.tcp_objective_out_port = 80;
        tcp.tcp_result_out = "OK";
        tcp.tcp_result_out_response = "HELLO";

        java.raw_result = R"([{"test_type":"java_udp","udp_result":"OK"},{"test_type":"java_tcp","tcp_result":"OK"}])";

        commandLine.objective_id = 12;
        commandLine.qos_test_uid = "12";
        commandLine.objective_concurrency_group = 300;
        commandLine.objective_task_type = "CMDLINE";
        commandLine.test_type = "cmd";
        commandLine.status = "ERROR";
        commandLine.start_time_ns = 7000;
        commandLine.duration_ns = 3000;
        commandLine.error_message = "exit 2";
        commandLine.result_string = "out";
        commandLine.error_string = "bad";
        commandLine.exit_code = 2;

        program.objective_task_type = "PROGRAM";
        program.status = "OK";
        program.start_time_ns = 100;
        program.duration_ns = 50;
        program.task_name = "PROGRAM_SYSTEM_PROFILE";
        program.result = "OK";
        program.output = "Hardware: Mac";
    }

    // In the order a runner might collect them: not the order of the report.
    std::vector<TaskResult*> all() { return {&tcp, &speed, &java, &commandLine, &program}; }
};

// What the executor adds after the builder.
void completeAsTheExecutorDoes(LmapReportDto& report) {
    for (LmapResultDto& entry : report.result) {
        entry.tag = {"lab"};
        entry.extra_data = std::make_unique<TransparentJsonResult>(R"({"note":"lab run"})");
    }
    report.time_based_result = TimeBasedResultDto();
    TimeBasedResultDto& times = report.time_based_result;
    times.start_time = "2024-05-01T12:00:00";
    times.end_time = "2024-05-01T12:01:00";
    times.duration_ns = 60000000000ULL;
    times.cpu_usage.push_back({0.25F, 1000000000});
    times.mem_usage.push_back({0.5F, 1000000000});
    times.network_points_in_time.push_back({times.start_time, 98});
    times.agent_private_ipv4 = "192.168.1.20";
    times.agent_public_ipv4 = "203.0.113.7";
    times.agent_private_ipv6 = "fd00::20";
    times.agent_public_ipv6 = "2001:db8::7";
    GeoLocationDto location;
    location.latitude = 48.25;
    location.longitude = 16.375;
    times.geo_locations = std::vector<GeoLocationDto>{location};
}

// The report as it goes over the wire: printed, then with its keys in wire form.
boost::json::value wireForm(const LmapReportDto& report) {
    std::string text = BoostJsonHelper::print(report);
    RequestProcessorService::get().processRequest(&report, text);
    return BoostJsonHelper::parse(text);
}

// 2024-05-01T12:00:00: whole seconds, no zone designator.
bool isReportTime(const std::string& text) {
    const std::string form = "dddd-dd-ddTdd:dd:dd";
    if (text.size() != form.size()) {
        return false;
    }
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (form[i] == 'd' ? !digit : text[i] != form[i]) {
            return false;
        }
    }
    return true;
}

// Takes out what depends on the clock and the device, after checking it.
void neutralise(boost::json::object& report) {
    for (const char* key : {"date", "local_time"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(report.at(key).is_string());
        EXPECT_TRUE(isReportTime(std::string(report.at(key).as_string()))) << report.at(key);
    }
    const char* group = ProbeHelper::getImageName() ? "probe_runner" : "";
    EXPECT_EQ(report.at("group-id"), group);
    report["date"] = "DATE";
    report["local_time"] = "LOCAL_TIME";
    report["group-id"] = "GROUP_ID";
    report["additional_request_info"] = "REQUEST_INFO";
}

std::vector<std::string> entryTypes(const boost::json::value& report) {
    std::vector<std::string> types;
    for (const boost::json::value& entry : report.at("result").as_array()) {
        for (const boost::json::value& sub : entry.at("results").as_array()) {
            types.emplace_back(sub.at("deserialize_type").as_string());
        }
    }
    return types;
}

const boost::json::object* qosEntry(const boost::json::value& report) {
    for (const boost::json::value& entry : report.at("result").as_array()) {
        const boost::json::value& sub = entry.at("results").at(0);
        if (sub.at("deserialize_type") == "qos_result") {
            return &sub.as_object();
        }
    }
    return nullptr;
}

TEST(LmapReport, AFixedRunGivesTheGoldenReport) {
    const RequestIdentity agent{agentUuid, std::nullopt};
    RunResults results;
    RunnerConfiguration configuration;
    configuration.startMeasurementParameters = std::make_shared<StartMeasurementParameters>();
    configuration.startMeasurementParameters->anonymousModeEnabled = true;
    configuration.startMeasurementParameters->certifiedMeasurementUuid = "c0ffee00-0000-4000-8000-000000000001";

    auto report = RequestCreationService::get().createLmapReportDto(results.all(), configuration, agent);
    ASSERT_TRUE(report);
    completeAsTheExecutorDoes(*report);
    boost::json::value wire = wireForm(*report);

    ApiRequestInfo expectedInfo;
    RequestCreationService::get().fillApiRequestInfo(expectedInfo, agent);
    expectedInfo.anonymous_mode = true;
    expectedInfo.certified_measurement_uuid = "c0ffee00-0000-4000-8000-000000000001";
    EXPECT_EQ(wire.at("additional_request_info"), boost::json::value_from(expectedInfo));

    neutralise(wire.as_object());
    const boost::json::value golden = readFixture("report-full.json");
    EXPECT_EQ(wire, golden) << "report:\n" << BoostJsonHelper::serialize(wire) << "\ngolden:\n"
                            << BoostJsonHelper::serialize(golden);
}

TEST(LmapReport, TheWireFormCarriesOnlyKebabCaseReportKeys) {
    const RequestIdentity agent{agentUuid, std::nullopt};
    RunResults results;
    RunnerConfiguration configuration;
    auto report = RequestCreationService::get().createLmapReportDto(results.all(), configuration, agent);
    ASSERT_TRUE(report);

    const boost::json::object printed = BoostJsonHelper::parse(BoostJsonHelper::print(*report)).as_object();
    const boost::json::object wire = wireForm(*report).as_object();
    std::vector<std::string> printedKeys;
    std::vector<std::string> wireKeys;
    for (const auto& member : printed) {
        printedKeys.emplace_back(member.key());
    }
    for (const auto& member : wire) {
        wireKeys.emplace_back(member.key());
    }
    EXPECT_EQ(printedKeys, (std::vector<std::string>{"date", "local_time", "agent_id", "group_id", "measurement_point",
                                                     "result", "additional_request_info", "time_based_result"}));
    EXPECT_EQ(wireKeys, (std::vector<std::string>{"date", "local_time", "agent-id", "group-id", "measurement-point",
                                                  "result", "additional_request_info", "time_based_result"}));
    EXPECT_EQ(wire.at("agent-id"), agentUuid);
    EXPECT_EQ(wire.at("measurement-point"), "");
    EXPECT_EQ(report->keyTranslations,
              (JsonMorpher::KeyTranslations{
                  {"agent_id", "agent-id"}, {"group_id", "group-id"}, {"measurement_point", "measurement-point"}}));
}

TEST(LmapReport, EntriesFollowTheResultsWithTheQosEntryLast) {
    struct Case {
        const char* name;
        std::vector<std::string> kinds;  // results in the order they came in
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {"no results", {}, {}},
        {"speed and program only", {"speed", "program"}, {"speed_result", "program_task_result"}},
        {"two speed results", {"speed", "speed"}, {"speed_result", "speed_result"}},
        {"qos result first", {"tcp", "speed", "program"}, {"speed_result", "program_task_result", "qos_result"}},
        {"empty java result adds nothing", {"speed", "emptyJava", "program"}, {"speed_result", "program_task_result"}},
        {"qos results are gathered", {"tcp", "cmd", "speed", "tcp"}, {"speed_result", "qos_result"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestIdentity agent{agentUuid, std::nullopt};
        std::vector<std::unique_ptr<TaskResult>> owned;
        std::vector<TaskResult*> results;
        for (const std::string& kind : c.kinds) {
            if (kind == "speed") {
                owned.push_back(std::make_unique<VylTaskResult>());
            } else if (kind == "program") {
                owned.push_back(std::make_unique<ProgramTaskResult>());
            } else if (kind == "emptyJava") {
                owned.push_back(std::make_unique<JavaTaskResult>());
            } else if (kind == "cmd") {
                owned.push_back(std::make_unique<CommandLineTaskResult>());
                owned.back()->objective_task_type = "CMDLINE";
            } else {
                owned.push_back(std::make_unique<TcpTaskResult>());
                owned.back()->objective_task_type = "TCP";
            }
            results.push_back(owned.back().get());
        }
        RunnerConfiguration configuration;
        auto report = RequestCreationService::get().createLmapReportDto(results, configuration, agent);
        ASSERT_TRUE(report);
        const boost::json::value wire = wireForm(*report);
        EXPECT_EQ(entryTypes(wire), c.entries);
        for (const boost::json::value& entry : wire.at("result").as_array()) {
            EXPECT_EQ(entry.at("option"), boost::json::array());
            EXPECT_TRUE(entry.at("extra_data").is_null());
            EXPECT_EQ(entry.at("tag"), boost::json::array());
        }
    }
}

TEST(LmapReport, TheOlderJavaClientsListIsSplicedIntoTheQosResults) {
    struct Case {
        const char* name;
        std::string rawResult;
        // test_type of each QoS entry in order; empty: no QoS entry at all
        std::vector<std::string> qosResults;
        std::optional<uint64_t> qosStart;
        bool leftOut;  // logged as no JSON list
    };
    const std::vector<Case> cases = {
        {"list of two", R"([{"test_type":"a"},{"test_type":"b"}])", {"tcp", "a", "b", "cmd"}, 0, false},
        {"text around the list", "result: [{\"test_type\":\"a\"}] done", {"tcp", "a", "cmd"}, 0, false},
        {"no brackets", R"({"test_type":"a"})", {"tcp", "a", "cmd"}, 0, false},
        {"nested lists", R"([[{"test_type":"x"}],{"test_type":"a"}])", {"tcp", "", "a", "cmd"}, 0, false},
        {"empty list", "[]", {"tcp", "cmd"}, 0, false},
        {"empty list with blanks", "[ \n ]", {"tcp", "cmd"}, 0, false},
        {"malformed element", R"([{"test_type":"a"},{oops}])", {"tcp", "cmd"}, 5000, true},
        {"cut off", R"([{"test_type":"a"},{"test_ty)", {"tcp", "cmd"}, 5000, true},
        {"brackets the wrong way round", R"(]{"test_type":"a"}[)", {"tcp", "cmd"}, 5000, true},
        {"plain text", "Exception in thread main", {"tcp", "cmd"}, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestIdentity agent{agentUuid, std::nullopt};
        ScopedLogCapture log("RequestCreationService");
        RunResults run;
        run.java.raw_result = c.rawResult;
        RunnerConfiguration configuration;
        auto report =
            RequestCreationService::get().createLmapReportDto({&run.tcp, &run.java, &run.commandLine}, configuration, agent);
        ASSERT_TRUE(report);

        // The text that is sent must be JSON whatever the older client wrote.
        std::string text = BoostJsonHelper::print(*report);
        RequestProcessorService::get().processRequest(report.get(), text);
        boost::json::value wire;
        ASSERT_NO_THROW(wire = BoostJsonHelper::parse(text)) << text;

        const boost::json::object* qos = qosEntry(wire);
        ASSERT_NE(qos, nullptr);
        std::vector<std::string> testTypes;
        for (const boost::json::value& entry : qos->at("results").as_array()) {
            const boost::json::object* object = entry.if_object();
            testTypes.emplace_back(object != nullptr && object->contains("test_type")
                                       ? std::string(object->at("test_type").as_string())
                                       : std::string());
        }
        EXPECT_EQ(testTypes, c.qosResults);
        EXPECT_EQ(qos->at("relative_start_time_ns").to_number<uint64_t>(), c.qosStart);
        EXPECT_EQ(qos->at("relative_end_time_ns").to_number<uint64_t>(), 10000u);
        EXPECT_EQ(log->hasStartingWith(Poco::Message::PRIO_WARNING,
                                       "Left the java task result out of the report: its result is no JSON list"),
                  c.leftOut);
    }
}

TEST(LmapReport, AJavaResultAloneWithAnEmptyListStillTakesPartInTheTimes) {
    const RequestIdentity agent{agentUuid, std::nullopt};
    JavaTaskResult java;
    java.raw_result = "[]";
    RunnerConfiguration configuration;
    auto report = RequestCreationService::get().createLmapReportDto({&java}, configuration, agent);
    ASSERT_TRUE(report);
    const boost::json::value wire = wireForm(*report);
    const boost::json::object* qos = qosEntry(wire);
    ASSERT_NE(qos, nullptr);
    EXPECT_EQ(qos->at("results"), boost::json::array());
    EXPECT_EQ(qos->at("status"), "FINISHED");
    EXPECT_EQ(qos->at("relative_start_time_ns").to_number<uint64_t>(), 0u);
    EXPECT_EQ(qos->at("relative_end_time_ns").to_number<uint64_t>(), 0u);
}

TEST(LmapReport, SubResultsAreWrittenByTheirTypeTextAndClass) {
    struct Case {
        const char* name;
        std::unique_ptr<SubMeasurementResult> result;
        std::optional<std::string> writtenType;  // empty: written as null
    };
    std::vector<Case> cases;
    cases.push_back({"null", nullptr, std::nullopt});
    cases.push_back({"qos", std::make_unique<QoSMeasurementResult>(), "qos_result"});
    cases.push_back({"program", std::make_unique<ProgramTaskMeasurementResult>(), "program_task_result"});
    cases.push_back({"speed", std::make_unique<SpeedMeasurementResult>(nullptr), "speed_result"});
    auto upperCase = std::make_unique<QoSMeasurementResult>();
    upperCase->deserialize_type = "QOS_Result";
    cases.push_back({"type text in another letter case", std::move(upperCase), "QOS_Result"});
    auto wrongClass = std::make_unique<QoSMeasurementResult>();
    wrongClass->deserialize_type = "speed_result";
    cases.push_back({"type text of another class", std::move(wrongClass), std::nullopt});
    cases.push_back({"unknown type text", std::make_unique<SubMeasurementResult>("other_result"), std::nullopt});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::json::value value;
        writeSubMeasurementResult(value, c.result.get());
        if (c.writtenType) {
            ASSERT_TRUE(value.is_object()) << value;
            EXPECT_EQ(value.at("deserialize_type"), c.writtenType->c_str());
        } else {
            EXPECT_TRUE(value.is_null()) << value;
        }
    }
}

TEST(LmapReport, AProgramEntryWithoutItsResultWritesNull) {
    const ProgramTaskMeasurementResult entry;
    EXPECT_EQ(BoostJsonHelper::print(entry), R"({"deserialize_type":"program_task_result","result":null})");
}

TEST(LmapReport, NoAgentIdentifierNoReport) {
    const RequestIdentity agent{std::nullopt, std::nullopt};
    ScopedLogCapture log("RequestCreationService");
    RunResults results;
    RunnerConfiguration configuration;
    EXPECT_FALSE(RequestCreationService::get().createLmapReportDto(results.all(), configuration, agent));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR,
                         "No agent uuid present. AgentUuid is required for lmap report dtos"));
}

TEST(LmapReport, StartParametersDecideAnonymityAndCertification) {
    struct Case {
        const char* name;
        std::shared_ptr<StartMeasurementParameters> start;
        bool anonymous;
        std::optional<std::string> certified;
    };
    auto anonymous = std::make_shared<StartMeasurementParameters>();
    anonymous->anonymousModeEnabled = true;
    auto certified = std::make_shared<StartMeasurementParameters>();
    certified->certifiedMeasurementUuid = "c0ffee00-0000-4000-8000-000000000002";
    const std::vector<Case> cases = {
        {"no start parameters", nullptr, false, std::nullopt},
        {"anonymous", anonymous, true, std::nullopt},
        {"certified", certified, false, "c0ffee00-0000-4000-8000-000000000002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestIdentity agent{agentUuid, std::nullopt};
        RunnerConfiguration configuration;
        configuration.startMeasurementParameters = c.start;
        const auto report = RequestCreationService::get().createLmapReportDto({}, configuration, agent);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->additional_request_info.anonymous_mode, c.anonymous);
        EXPECT_EQ(report->additional_request_info.certified_measurement_uuid, c.certified);
        EXPECT_EQ(report->additional_request_info.agent_uuid, agentUuid);
    }
}

TEST(LmapReport, DateIsUtcAndLocalTimeIsLocal) {
    // In this fixed form, text order is time order.
    const auto utcNow = [] { return Poco::DateTimeFormatter::format(Poco::DateTime(), "%Y-%m-%dT%H:%M:%S"); };
    const auto localNow = [] { return Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%dT%H:%M:%S"); };
    const RequestIdentity agent{agentUuid, std::nullopt};
    RunnerConfiguration configuration;
    const std::string utcBefore = utcNow();
    const std::string localBefore = localNow();
    const auto report = RequestCreationService::get().createLmapReportDto({}, configuration, agent);
    const std::string utcAfter = utcNow();
    const std::string localAfter = localNow();
    ASSERT_TRUE(report);

    EXPECT_LE(utcBefore, report->date);
    EXPECT_LE(report->date, utcAfter);
    EXPECT_LE(localBefore, report->local_time);
    EXPECT_LE(report->local_time, localAfter);
}

TEST(LmapReport, IsPostedToTheCollectorInWireForm) {
    ControllerPeer peer;
    HttpConnectionService::get().configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);
    const RequestIdentity agent{agentUuid, std::nullopt};
    RunResults results;
    RunnerConfiguration configuration;
    auto report = RequestCreationService::get().createLmapReportDto(results.all(), configuration, agent);
    ASSERT_TRUE(report);
    completeAsTheExecutorDoes(*report);

    const auto answer =
        HttpConnectionService::get().doRequest<ApiResponse<MeasurementResultResponse>, LmapReportDto>(
            ServerResources::COLLECTOR, report.get(), 30000);
    HttpConnectionService::get().configure("", "", nullptr);

    ASSERT_TRUE(answer);
    const auto identifiers = peer.lastCollectorAnswer();
    EXPECT_EQ(answer->data.uuid, identifiers.at("uuid"));
    EXPECT_EQ(answer->data.open_data_uuid, identifiers.at("open_data_uuid"));

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path(), "/collector");
    boost::json::value sent = BoostJsonHelper::parse(requests[0].body);
    neutralise(sent.as_object());
    EXPECT_EQ(sent, readFixture("report-full.json")) << BoostJsonHelper::serialize(sent);
}

}  // namespace
}  // namespace tervane::measurement_library
