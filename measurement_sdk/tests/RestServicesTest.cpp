// The facade's REST services against controller-peer over real sockets: what
// each operation puts on the wire (method, path, query in order, body in
// order), what comes back, and what is refused before anything is sent.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "peers/ControllerPeer.h"
#include "service/CertifiedMeasurementService.h"
#include "service/HistoryService.h"
#include "service/MapService.h"
#include "service/MonthlyMeasurementService.h"
#include "service/NewsEntryService.h"
#include "support/FakeDeviceTools.h"

namespace {

using nlohmann::ordered_json;
using tervane::measurement_sdk::CertifiedMeasurementService;
using tervane::measurement_sdk::HistoryService;
using tervane::measurement_sdk::MapService;
using tervane::measurement_sdk::MonthlyMeasurementService;
using tervane::measurement_sdk::NewsEntryService;
using tervane::testing::ControllerPeer;
using tervane::testing::DeviceFacts;
using tervane::testing::FakeDeviceTools;
using Body = std::optional<std::string>;

const auto* const deviceTools = ::testing::AddGlobalTestEnvironment(new FakeDeviceTools);

const std::string agent = "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f60";
const std::string measurement = "9a8e1d2c-3b4a-4c59-8f60-2f1c4e0a7b3d";
const std::string agentPath = "/api/v1/measurement-agents/" + agent;
const std::string formType = "tervane.varlo.shared.vorka.collector.api.v1.dto.certified.CertifiedMeasurementFormSubmitDto";
const std::string initiationType =
    "tervane.varlo.shared.vorka.collector.api.v1.dto.certified.CertifiedMeasurementInitiationDto";
const std::string countType =
    "tervane.varlo.shared.vorka.collector.api.v1.dto.agent.measurementdata.MeasurementsPerAgentByMonthRequest";

struct Services {
    HistoryService history;
    MapService map;
    MonthlyMeasurementService monthly;
    NewsEntryService news;
    CertifiedMeasurementService certified;
};

struct WireCase {
    const char* name;
    std::function<Body(const Services&, const std::string& base)> call;
    const char* method;
    std::string target;  // path and query as the peer received them
    // The body in the order sent: for an envelope its "data" (its
    // "request_info" is checked apart), else the whole body; null: no body.
    ordered_json body;
    bool envelope = false;
    std::string language = "en_US";  // the envelope's "language"
    int status = 200;                // of the answer (204: empty; 4xx: an error list), which comes back as it is
};

class RestServicesTest : public ::testing::Test {
protected:
    // The one request the call sent.
    ControllerPeer::RecordedRequest onlyRequest() {
        const auto requests = peer.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? ControllerPeer::RecordedRequest{} : requests.front();
    }

    DeviceFacts facts;
    ControllerPeer peer;
    Services services;
    std::string base = peer.url("/api/v1");
};

TEST_F(RestServicesTest, EachOperationSendsItsMethodPathQueryAndBody) {
    const ordered_json noBody;
    const WireCase cases[] = {
        {"history page", [](const Services& s, const std::string& b) { return s.history.requestHistory(b, agent, "de", 0, 20); },
         "GET", agentPath + "/measurements?lang=de&page=0&size=20", noBody},
        {"history without language or paging",
         [](const Services& s, const std::string& b) { return s.history.requestHistory(b, agent, {}, {}, {}); }, "GET",
         agentPath + "/measurements", noBody},
        {"history negative page", [](const Services& s, const std::string& b) { return s.history.requestHistory(b, agent, {}, -1, 5); },
         "GET", agentPath + "/measurements?page=-1&size=5", noBody},
        {"grouped details",
         [](const Services& s, const std::string& b) {
             return s.history.requestSingleDetailedMeasurement(b, agent, measurement, "de");
         },
         "GET", agentPath + "/measurements/" + measurement + "/details?lang=de", noBody},
        {"full measurement",
         [](const Services& s, const std::string& b) { return s.history.requestSingleFullMeasurement(b, agent, measurement, {}); },
         "GET", agentPath + "/measurements/" + measurement, noBody},
        {"disassociate one",
         [](const Services& s, const std::string& b) {
             return s.history.disassociateSingleMeasurement(b, agent, measurement, "en");
         },
         "DELETE", agentPath + "/measurements/" + measurement + "?lang=en", noBody},
        {"disassociate the agent: an empty answer is an empty body",
         [](const Services& s, const std::string& b) { return s.history.disassociateAgent(b, agent, {}); }, "DELETE",
         agentPath + "/measurements", noBody, false, "", 204},
        {"map options", [](const Services& s, const std::string& b) { return s.map.getMapOptions(b, {}); }, "GET",
         "/api/v1/tiles/info", noBody},
        {"markers, nothing optional",
         [](const Services& s, const std::string& b) { return s.map.getMarkers(b, 48.2, 16.37, 10, 20, {}, {}, {}, {}); },
         "POST", "/api/v1/tiles/markers",
         ordered_json::parse(R"({"deserialize_type":"tervane.oxbel.shared.map.MapMarkerRequest",
             "coords":{"deserialize_type":"tervane.oxbel.shared.map.MapCoordinate","lat":48.2,"lon":16.37,"zoom":10,"size":20}})")},
        {"markers with locale, maps in key order and language",
         [](const Services& s, const std::string& b) {
             return s.map.getMarkers(b, -33.9, 151.2, 3, 10, "de_AT", std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}},
                                     std::map<std::string, std::string>{}, "de");
         },
         "POST", "/api/v1/tiles/markers?lang=de",
         ordered_json::parse(R"({"deserialize_type":"tervane.oxbel.shared.map.MapMarkerRequest",
             "coords":{"deserialize_type":"tervane.oxbel.shared.map.MapCoordinate","lat":-33.9,"lon":151.2,"zoom":3,"size":10},
             "locale":"de_AT","filter":{"a":"2","z":"1"},"options":{}})")},
        {"monthly count of a given month",
         [](const Services& s, const std::string& b) { return s.monthly.postMeasurementCount(b, agent, 2024, 5, "de"); },
         "POST", agentPath + "/measurement-count?lang=de",
         ordered_json({{"deserialize_type", countType}, {"year", 2024}, {"month", 5}}), true, "de"},
        {"monthly count, no month given",
         [](const Services& s, const std::string& b) { return s.monthly.postMeasurementCount(b, agent, {}, {}, {}); },
         "POST", agentPath + "/measurement-count", ordered_json({{"deserialize_type", countType}}), true},
        {"news, everything given",
         [](const Services& s, const std::string& b) {
             return s.news.requestNews(b, "2024-05-01T10:00:00+02:00", "de", 0, 10);
         },
         "GET", "/api/v1/news?datetime=2024-05-01T10%3A00%3A00%2B02%3A00&lang=de&page=0&size=10", noBody},
        {"news, nothing given", [](const Services& s, const std::string& b) { return s.news.requestNews(b, {}, {}, {}, {}); },
         "GET", "/api/v1/news", noBody},
        {"certified settings",
         [](const Services& s, const std::string& b) { return s.certified.getCertifiedMeasurementSettings(b, agent, "de"); },
         "GET", agentPath + "/certified-measurement-settings?lang=de", noBody},
        {"certified form: the call's agent, numbers as doubles, wrong kinds and other members left out",
         [](const Services& s, const std::string& b) {
             return s.certified.createCertifiedMeasurement(
                 b, agent,
                 R"({"comment":"slow evenings","agent_uuid":"someone-else","name":"Ada","email":5,
                     "contract_dl_mbps":100,"contract_ul_mbps":"40","city":null,"unknown":1})",
                 std::string());
         },
         "POST", agentPath + "/certified-measurement?lang=",
         ordered_json({{"deserialize_type", formType}, {"agent_uuid", agent}, {"name", "Ada"},
                       {"contract_dl_mbps", 100.0}, {"comment", "slow evenings"}}),
         true, "", 201},
        {"the open certified measurement",
         [](const Services& s, const std::string& b) { return s.certified.getCertifiedMeasurement(b, agent, {}); },
         "GET", agentPath + "/certified-measurement", noBody},
        {"may a measurement run now: exact integers only",
         [](const Services& s, const std::string& b) {
             return s.certified.canPerformCertifiedMeasurement(
                 b, agent, R"({"cpu_usage":0.25,"ram_usage":"high","network_type":99.0,"app_version_code":99.5})", "en");
         },
         "POST", agentPath + "/certified-measurement/measurements?lang=en",
         ordered_json({{"deserialize_type", initiationType}, {"cpu_usage", 0.25}, {"network_type", 99}}), true, "en"},
        {"complete with a complaint",
         [](const Services& s, const std::string& b) { return s.certified.completeCertifiedMeasurement(b, agent, true, {}); },
         "PUT", agentPath + "/certified-measurement?send_complaint_to_provider=true",
         ordered_json({{"deserialize_type", ""}}), true},
        {"complete without: no flag in the query; the 404 body comes back",
         [](const Services& s, const std::string& b) { return s.certified.completeCertifiedMeasurement(b, agent, false, "de"); },
         "PUT", agentPath + "/certified-measurement?lang=de", ordered_json({{"deserialize_type", ""}}), true, "de", 404},
        {"abort",
         [](const Services& s, const std::string& b) { return s.certified.abortCertifiedMeasurement(b, agent, {}); },
         "DELETE", agentPath + "/certified-measurement", noBody, false, "", 404},
        {"past certified measurements",
         [](const Services& s, const std::string& b) {
             return s.certified.getCertifiedMeasurementHistory(b, agent, "de", 0, 5);
         },
         "GET", agentPath + "/past-certified-measurements?lang=de&page=0&size=5", noBody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearRequests();
        const Body body = c.call(services, base);
        const auto request = onlyRequest();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        ASSERT_TRUE(body.has_value());
        if (c.status == 204) {
            EXPECT_EQ(*body, "");
        } else {
            const auto answer = nlohmann::json::parse(*body);
            EXPECT_TRUE(answer.contains(c.status < 300 ? "data" : "errors")) << *body;
        }
        if (c.body.is_null()) {
            EXPECT_EQ(request.body, "");
            EXPECT_FALSE(request.header("Content-Type"));
            continue;
        }
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        const auto sent = ordered_json::parse(request.body);
        if (!c.envelope) {
            EXPECT_EQ(sent, c.body);
            continue;
        }
        ASSERT_EQ(sent.size(), 2u) << request.body;
        EXPECT_EQ(sent.begin().key(), "data");
        EXPECT_EQ(sent["data"], c.body);
        const auto& info = sent["request_info"];
        EXPECT_EQ(info["agent_uuid"], agent);
        EXPECT_EQ(info["language"], c.language);
        EXPECT_EQ(info["agent_type"], "DESKTOP");
        EXPECT_EQ(info["os_version"], "14.2.1");
        EXPECT_EQ(info["hostname"], "probe-7");
        EXPECT_EQ(info["anonymous_mode"], false);
    }
}

TEST_F(RestServicesTest, CertifiedMeasurementSetUpCheckCompleteAbortAndList) {
    const auto& certified = services.certified;
    const auto state = [](const Body& body) { return nlohmann::json::parse(body.value())["data"]["state"]; };
    ASSERT_TRUE(certified.getCertifiedMeasurementSettings(base, agent, {}));
    EXPECT_EQ(state(certified.createCertifiedMeasurement(base, agent, R"({"name":"Ada"})", {})), "OPEN");
    const auto open = peer.certifiedMeasurements(agent);
    ASSERT_EQ(open.size(), 1u);
    const auto check = nlohmann::json::parse(certified.canPerformCertifiedMeasurement(base, agent, R"({})", {}).value());
    EXPECT_EQ(check["data"]["certified_measurement_uuid"], open[0].uuid);
    EXPECT_EQ(state(certified.completeCertifiedMeasurement(base, agent, true, {})), "COMPLETED");
    EXPECT_EQ(state(certified.createCertifiedMeasurement(base, agent, R"({"name":"Ada"})", {})), "OPEN");
    EXPECT_EQ(state(certified.abortCertifiedMeasurement(base, agent, {})), "ABORTED");
    const auto past = nlohmann::json::parse(certified.getCertifiedMeasurementHistory(base, agent, {}, 0, 10).value());
    ASSERT_EQ(past["data"]["content"].size(), 2u);
    EXPECT_EQ(past["data"]["content"][0]["uuid"], open[0].uuid);
    EXPECT_EQ(past["data"]["content"][0]["measurement_count"], 1);
    EXPECT_EQ(past["data"]["content"][1]["state"], "ABORTED");
    EXPECT_TRUE(peer.certifiedMeasurements(agent)[0].complaintSent);
}

// Identifiers reach a path only as UUID text, and a payload text only as a
// JSON object of its own: anything else sends nothing at all.
TEST_F(RestServicesTest, RefusedArgumentsSendNothing) {
    const std::string notUuid = "../../tiles/info";
    const struct {
        const char* name;
        std::function<Body(const Services&, const std::string&)> call;
    } cases[] = {
        {"agent path", [&](const Services& s, const std::string& b) { return s.history.requestHistory(b, notUuid, {}, 0, 1); }},
        {"empty agent", [](const Services& s, const std::string& b) { return s.history.disassociateAgent(b, "", {}); }},
        {"measurement path",
         [](const Services& s, const std::string& b) {
             return s.history.requestSingleFullMeasurement(b, agent, measurement + "/../x", {});
         }},
        {"agent with a query", [](const Services& s, const std::string& b) {
             return s.monthly.postMeasurementCount(b, agent + "?x=1", {}, {}, {});
         }},
        {"certified agent",
         [](const Services& s, const std::string& b) { return s.certified.getCertifiedMeasurement(b, "agent%2F..", {}); }},
        {"form that is no JSON",
         [](const Services& s, const std::string& b) { return s.certified.createCertifiedMeasurement(b, agent, "{name", {}); }},
        {"form that is an array",
         [](const Services& s, const std::string& b) { return s.certified.createCertifiedMeasurement(b, agent, "[1]", {}); }},
        {"form that would add a request description",
         [](const Services& s, const std::string& b) {
             return s.certified.createCertifiedMeasurement(b, agent, R"({}, "request_info": {"agent_uuid": "x"})", {});
         }},
        {"type name that is no string",
         [](const Services& s, const std::string& b) {
             return s.certified.canPerformCertifiedMeasurement(b, agent, R"({"deserialize_type": 7})", {});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call(services, base));
    }
    EXPECT_EQ(peer.requestCount(), 0u);

    // A type name of the form's own is sent as given.
    ASSERT_TRUE(services.certified.createCertifiedMeasurement(base, agent, R"({"deserialize_type":"x.Form"})", {}));
    EXPECT_EQ(ordered_json::parse(onlyRequest().body)["data"], ordered_json({{"deserialize_type", "x.Form"}, {"agent_uuid", agent}}));
}

TEST_F(RestServicesTest, NoAnswerGivesNothingAndAnyAnswerItsBody) {
    peer.setFault(ControllerPeer::Fault::ServerErrorHtml);
    const auto html = services.news.requestNews(base, {}, {}, {}, {});
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("Internal Server Error"), std::string::npos);

    peer.setFault(ControllerPeer::Fault::DropConnection);
    EXPECT_FALSE(services.map.getMapOptions(base, {}));
    peer.clearFaults();

    const std::string closed = peer.url("/api/v1");
    peer.stop();
    const std::function<Body()> calls[] = {
        [&] { return services.history.requestHistory(closed, agent, {}, 0, 1); },
        [&] { return services.map.getMarkers(closed, 1, 2, 3, 4, {}, {}, {}, {}); },
        [&] { return services.monthly.postMeasurementCount(closed, agent, {}, {}, {}); },
        [&] { return services.news.requestNews(closed, {}, {}, {}, {}); },
        [&] { return services.certified.completeCertifiedMeasurement(closed, agent, true, {}); },
    };
    for (const auto& call : calls) {
        EXPECT_FALSE(call()) << "a refused connection";
    }
}

}  // namespace
