// The request channels end to end: the test plays the user interface on the
// host's in-process messenger, the host's wrappers talk to controller-peer
// over loopback sockets. What each call puts on the wire, what the user
// interface gets back, and what the checks answer before anything is sent.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "Runner/Channels.h"
#include "peers/ControllerPeer.h"
#include "support/FakeDeviceTools.h"
#include "support/StartedHost.h"

namespace tervane::host {
namespace {

namespace flutter = platform::flutter;
namespace foundation = platform::foundation;
using flutter::OutLine;
using foundation::Map;
using foundation::Value;
using tervane::testing::ControllerPeer;
using tervane::testing::DeviceFacts;
using tervane::testing::FakeDeviceTools;
using namespace std::chrono_literals;

const auto* const deviceTools = ::testing::AddGlobalTestEnvironment(new FakeDeviceTools);

const std::string agent = "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f60";
const std::string measurement = "9a8e1d2c-3b4a-4c59-8f60-2f1c4e0a7b3d";
const std::string agentPath = "/api/v1/measurement-agents/" + agent;

class RequestChannelsTest : public ::testing::Test {
protected:
    OutLine call(std::string_view channel, const std::string& method, Value arguments) {
        const auto id = host.messenger->call(std::string(channel), method, std::move(arguments));
        const auto answer = host.messenger->waitForAnswer(id, 30s);
        EXPECT_TRUE(answer) << method << " was not answered";
        return answer.value_or(OutLine{});
    }
    Map with(std::initializer_list<Map::Entry> entries) const {
        Map arguments(entries);
        arguments.set("url", Value(base));
        return arguments;
    }

    DeviceFacts facts;
    ControllerPeer peer;
    std::string base = peer.url("/api/v1");
    testing::StartedHost host;
};

TEST_F(RequestChannelsTest, EachMethodSendsItsRequestAndAnswersWithTheBody) {
    Map filter{{"period", Value("30")}, {"kind", Value("mobile")}};
    Map options{{"statistic", Value("download")}, {"limit", Value(5)}};
    const struct {
        const char* name;
        std::string_view channel;
        std::string method;
        Map arguments;
        const char* httpMethod;
        std::string target;
        const char* dataPointer;  // into the body sent, when set
        nlohmann::json sent;
        OutLine::Type answer;
        Value result;  // checked for a boolean answer; a text answer must hold "data" or "errors"
    } cases[] = {
        {"history page", channels::history, "requestHistory",
         with({{"agentUuid", Value(agent)}, {"lang", Value("de")}, {"page", Value(0)}, {"limit", Value(20)}}), "GET",
         agentPath + "/measurements?lang=de&page=0&size=20", nullptr, {}, OutLine::Type::Reply, {}},
        {"details", channels::history, "requestSingleDetailedMeasurement",
         with({{"agentUuid", Value(agent)}, {"measurementUuid", Value(measurement)}}), "GET",
         agentPath + "/measurements/" + measurement + "/details", nullptr, {}, OutLine::Type::Reply, {}},
        {"full", channels::history, "requestSingleFullMeasurement",
         with({{"agentUuid", Value(agent)}, {"measurementUuid", Value(measurement)}, {"lang", Value("en")}}), "GET",
         agentPath + "/measurements/" + measurement + "?lang=en", nullptr, {}, OutLine::Type::Reply, {}},
        {"disassociate one", channels::history, "disassociateSingleMeasurement",
         with({{"agentUuid", Value(agent)}, {"measurementUuid", Value(measurement)}}), "DELETE",
         agentPath + "/measurements/" + measurement, nullptr, {}, OutLine::Type::Reply, {}},
        {"disassociate the agent: 204 is done", channels::settings, "requestDisassociateAgentUuid",
         with({{"agentUuid", Value(agent)}}), "DELETE", agentPath + "/measurements", nullptr, {},
         OutLine::Type::Reply, Value(true)},
        {"map options", channels::map, "requestMapOptions", with({}), "GET", "/api/v1/tiles/info", nullptr, {},
         OutLine::Type::Reply, {}},
        {"markers: size 10 when not given, options as text", channels::map, "getMarkers",
         with({{"lat", Value(48.2)}, {"lon", Value(16.37)}, {"zoom", Value(12)}, {"filter", Value(filter)},
               {"options", Value(options)}, {"lang", Value("de")}}),
         "POST", "/api/v1/tiles/markers?lang=de", "",
         {{"deserialize_type", "tervane.oxbel.shared.map.MapMarkerRequest"},
          {"coords",
           {{"deserialize_type", "tervane.oxbel.shared.map.MapCoordinate"},
            {"lat", 48.2},
            {"lon", 16.37},
            {"zoom", 12},
            {"size", 10}}},
          {"filter", {{"kind", "mobile"}, {"period", "30"}}},
          {"options", {{"limit", "5"}, {"statistic", "download"}}}},
         OutLine::Type::Reply, {}},
        {"markers: a filter with a number is dropped", channels::map, "getMarkers",
         with({{"lat", Value(1)}, {"lon", Value(2.5)}, {"zoom", Value(0)}, {"size", Value(3)},
               {"filter", Value(Map{{"a", Value("x")}, {"b", Value(1)}})}}),
         "POST", "/api/v1/tiles/markers", "/filter", nullptr, OutLine::Type::Reply, {}},
        {"monthly: no year, no month", channels::monthlyMeasurements, "requestMonthlyMeasurements",
         with({{"agent_uuid", Value(agent)}}), "POST", agentPath + "/measurement-count", "/data",
         {{"deserialize_type",
           "tervane.varlo.shared.vorka.collector.api.v1.dto.agent.measurementdata.MeasurementsPerAgentByMonthRequest"}},
         OutLine::Type::Reply, {}},
        {"news", channels::newsEntry, "requestNews",
         with({{"datetime", Value("2024-05-01T10:00:00Z")}, {"lang", Value("de")}, {"page", Value(0)},
               {"limit", Value(10)}}),
         "GET", "/api/v1/news?datetime=2024-05-01T10%3A00%3A00Z&lang=de&page=0&size=10", nullptr, {},
         OutLine::Type::Reply, {}},
        {"certified settings", channels::certifiedMeasurement, "getCertifiedMeasurementSettings",
         with({{"agent_uuid", Value(agent)}}), "GET", agentPath + "/certified-measurement-settings", nullptr, {},
         OutLine::Type::Reply, {}},
        {"certified: set up", channels::certifiedMeasurement, "createCertifiedMeasurement",
         with({{"agent_uuid", Value(agent)}, {"form_values", Value(R"({"name":"Ada","contract_dl_mbps":100})")}}),
         "POST", agentPath + "/certified-measurement", "/data/name", "Ada", OutLine::Type::Reply, {}},
        {"certified: the open one", channels::certifiedMeasurement, "getCertifiedMeasurement",
         with({{"agent_uuid", Value(agent)}}), "GET", agentPath + "/certified-measurement", nullptr, {},
         OutLine::Type::Reply, {}},
        {"certified: check", channels::certifiedMeasurement, "canPerformCertifiedMeasurement",
         with({{"agent_uuid", Value(agent)}, {"json", Value(R"({"cpu_usage":0.5,"network_type":98})")}}), "POST",
         agentPath + "/certified-measurement/measurements", "/data/network_type", 98, OutLine::Type::Reply, {}},
        {"certified: complete, no complaint unless asked", channels::certifiedMeasurement,
         "completeCertifiedMeasurement", with({{"agent_uuid", Value(agent)}}), "PUT",
         agentPath + "/certified-measurement", "/data", {{"deserialize_type", ""}}, OutLine::Type::Reply, {}},
        {"certified: abort without an open one: the 404 body", channels::certifiedMeasurement,
         "abortCertifiedMeasurement", with({{"agent_uuid", Value(agent)}, {"lang", Value("de")}}), "DELETE",
         agentPath + "/certified-measurement?lang=de", nullptr, {}, OutLine::Type::Reply, {}},
        {"certified: past ones", channels::certifiedMeasurement, "getCertifiedMeasurementHistory",
         with({{"agent_uuid", Value(agent)}, {"page", Value(0)}, {"limit", Value(5)}}), "GET",
         agentPath + "/past-certified-measurements?page=0&size=5", nullptr, {}, OutLine::Type::Reply, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearRequests();
        const OutLine answer = call(c.channel, c.method, Value(c.arguments));
        EXPECT_EQ(answer.type, c.answer) << answer.code << " " << answer.message;
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, c.httpMethod);
        EXPECT_EQ(requests[0].target, c.target);
        if (c.dataPointer != nullptr) {
            const auto sent = nlohmann::json::parse(requests[0].body);
            const nlohmann::json::json_pointer pointer(c.dataPointer);
            if (c.sent.is_null()) {
                EXPECT_FALSE(sent.contains(pointer)) << requests[0].body;
            } else {
                EXPECT_EQ(sent.value(pointer, nlohmann::json()), c.sent) << requests[0].body;
            }
        }
        if (!c.result.isNull()) {
            EXPECT_EQ(answer.value, c.result);
        } else if (answer.type == OutLine::Type::Reply) {
            ASSERT_TRUE(answer.value.string());
            const auto body = nlohmann::json::parse(*answer.value.string());
            EXPECT_TRUE(body.contains("data") || body.contains("errors")) << *answer.value.string();
        }
    }
    const auto kept = peer.certifiedMeasurements(agent);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].state, "COMPLETED");
    EXPECT_FALSE(kept[0].complaintSent);
}

TEST_F(RequestChannelsTest, ChecksAnswerInTheirOrderBeforeAnythingIsSent) {
    const struct {
        const char* name;
        std::string_view channel;
        std::string method;
        Value arguments;
        OutLine::Type type;
        std::string code;
        std::string message;
    } cases[] = {
        {"no arguments", channels::history, "requestHistory", Value(), OutLine::Type::Error, "123",
         "no arguments provided"},
        {"agent first, then url", channels::history, "requestHistory", Value(Map{{"page", Value(0)}}),
         OutLine::Type::Error, "ERROR_HISTORY_CHANNEL_MISSING_AGENT_UUID", "No agent UUID"},
        {"history url", channels::history, "requestHistory", Value(Map{{"agentUuid", Value(agent)}}),
         OutLine::Type::Error, "123", "no result url provided"},
        {"history paging", channels::history, "requestHistory", Value(with({{"agentUuid", Value(agent)}})),
         OutLine::Type::Error, "123", "No page or limit"},
        {"history negative page", channels::history, "requestHistory",
         Value(with({{"agentUuid", Value(agent)}, {"page", Value(-1)}, {"limit", Value(1)}})), OutLine::Type::Error,
         "123", "page or limit out of range"},
        {"history measurement", channels::history, "requestSingleFullMeasurement",
         Value(with({{"agentUuid", Value(agent)}, {"measurementUuid", Value(7)}})), OutLine::Type::Error, "123",
         "no measurementUuid"},
        {"history unknown method", channels::history, "deleteEverything", Value(with({{"agentUuid", Value(agent)}})),
         OutLine::Type::NotImplemented, "", ""},
        {"settings agent", channels::settings, "requestDisassociateAgentUuid", Value(with({})), OutLine::Type::Error,
         "ERROR_SETTINGS_CHANNEL_MISSING_AGENT_UUID", "No agent UUID"},
        {"settings unknown method is answered", channels::settings, "forget", Value(with({{"agentUuid", Value(agent)}})),
         OutLine::Type::NotImplemented, "", ""},
        {"map url", channels::map, "getMarkers", Value(Map{}), OutLine::Type::Error, "123", "no map url provided"},
        {"markers without zoom", channels::map, "getMarkers", Value(with({{"lat", Value(1.0)}, {"lon", Value(2.0)}})),
         OutLine::Type::Error, "123", "not enough arguments provided"},
        {"markers with a negative zoom", channels::map, "getMarkers",
         Value(with({{"lat", Value(1.0)}, {"lon", Value(2.0)}, {"zoom", Value(-1)}})), OutLine::Type::Error, "123",
         "not enough arguments provided"},
        {"markers with a zoom beyond 32 bits", channels::map, "getMarkers",
         Value(with({{"lat", Value(1.0)}, {"lon", Value(2.0)}, {"zoom", Value(std::int64_t{1} << 31)}})),
         OutLine::Type::Error, "123", "zoom out of range"},
        {"markers with a size beyond 32 bits", channels::map, "getMarkers",
         Value(with({{"lat", Value(1.0)}, {"lon", Value(2.0)}, {"zoom", Value(1)}, {"size", Value(std::int64_t{1} << 31)}})),
         OutLine::Type::Error, "123", "size out of range"},
        {"map unknown method", channels::map, "tiles", Value(with({})), OutLine::Type::NotImplemented, "", ""},
        {"monthly with the other agent key", channels::monthlyMeasurements, "requestMonthlyMeasurements",
         Value(with({{"agentUuid", Value(agent)}})), OutLine::Type::Error,
         "ERROR_MONTHLY_MEASUREMENTS_CHANNEL_MISSING_AGENT_UUID", "No agent UUID"},
        {"monthly url", channels::monthlyMeasurements, "requestMonthlyMeasurements",
         Value(Map{{"agent_uuid", Value(agent)}}), OutLine::Type::Error, "123", "no controller url provided"},
        {"monthly unknown method is answered", channels::monthlyMeasurements, "requestYearly",
         Value(with({{"agent_uuid", Value(agent)}})), OutLine::Type::NotImplemented, "", ""},
        {"certified with the other agent key", channels::certifiedMeasurement, "getCertifiedMeasurement",
         Value(with({{"agentUuid", Value(agent)}})), OutLine::Type::Error,
         "ERROR_CERTIFIED_MEASUREMENTS_CHANNEL_MISSING_AGENT_UUID", "No agent UUID"},
        {"certified form", channels::certifiedMeasurement, "createCertifiedMeasurement",
         Value(with({{"agent_uuid", Value(agent)}})), OutLine::Type::Error,
         "ERROR_CERTIFIED_MEASUREMENTS_CHANNEL_MISSING_FORM_VALUES", "No form values"},
        {"certified json", channels::certifiedMeasurement, "canPerformCertifiedMeasurement",
         Value(with({{"agent_uuid", Value(agent)}})), OutLine::Type::Error,
         "ERROR_CERTIFIED_MEASUREMENTS_CHANNEL_MISSING_JSON", "No json"},
        {"certified paging above 32 bits", channels::certifiedMeasurement, "getCertifiedMeasurementHistory",
         Value(with({{"agent_uuid", Value(agent)}, {"page", Value(std::int64_t{1} << 32)}, {"limit", Value(1)}})),
         OutLine::Type::Error, "123", "page or limit out of range"},
        {"certified unknown method is answered", channels::certifiedMeasurement, "renew",
         Value(with({{"agent_uuid", Value(agent)}})), OutLine::Type::NotImplemented, "", ""},
        {"certified form that is no JSON: nothing sent", channels::certifiedMeasurement, "createCertifiedMeasurement",
         Value(with({{"agent_uuid", Value(agent)}, {"form_values", Value("{name")}})), OutLine::Type::Error, "123",
         "json encoding error"},
        {"an agent that is no UUID: nothing sent", channels::history, "requestHistory",
         Value(with({{"agentUuid", Value("../tiles/info")}, {"page", Value(0)}, {"limit", Value(1)}})),
         OutLine::Type::Error, "123", "json encoding error"},
        {"news paging before the method", channels::newsEntry, "requestOld", Value(with({{"page", Value(0)}})),
         OutLine::Type::Error, "123", "No page or limit"},
        {"news unknown method is answered", channels::newsEntry, "requestOld",
         Value(with({{"page", Value(0)}, {"limit", Value(1)}})), OutLine::Type::NotImplemented, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OutLine answer = call(c.channel, c.method, c.arguments);
        EXPECT_EQ(answer.type, c.type);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message.str(), c.message);
    }
    EXPECT_EQ(peer.requestCount(), 0u);
}

TEST_F(RequestChannelsTest, SettingsAnswerTrueOnlyForADoneDisassociation) {
    const Map arguments = with({{"agentUuid", Value(agent)}});
    peer.setFault(ControllerPeer::Resource::History, ControllerPeer::Fault::NotFoundJson);
    EXPECT_EQ(call(channels::settings, "requestDisassociateAgentUuid", Value(arguments)).value, Value(false));
    peer.setFault(ControllerPeer::Resource::History, ControllerPeer::Fault::ServerErrorHtml);
    EXPECT_EQ(call(channels::settings, "requestDisassociateAgentUuid", Value(arguments)).value, Value(false));
    peer.clearFaults();
    EXPECT_EQ(call(channels::settings, "requestDisassociateAgentUuid", Value(arguments)).value, Value(true));
    EXPECT_EQ(peer.requestCount(), 3u);

    // No controller at all: false for the settings, the error of no answer elsewhere.
    peer.stop();
    EXPECT_EQ(call(channels::settings, "requestDisassociateAgentUuid", Value(arguments)).value, Value(false));
    const OutLine news = call(channels::newsEntry, "requestNews", Value(with({{"page", Value(0)}, {"limit", Value(1)}})));
    EXPECT_EQ(news.type, OutLine::Type::Error);
    EXPECT_EQ(news.code, "123");
    EXPECT_EQ(news.message.str(), "json encoding error");
}

}  // namespace
}  // namespace tervane::host
