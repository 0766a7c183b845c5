// The host-facing REST wrappers against controller-peer: how platform values
// become arguments (nil, unsigned paging values, the monthly "not given",
// dictionaries) and how answers become platform strings.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "peers/ControllerPeer.h"
#include "support/FakeDeviceTools.h"
#include "wrapper/CertifiedMeasurementService.h"
#include "wrapper/HistoryService.h"
#include "wrapper/MapService.h"
#include "wrapper/MonthlyMeasurementService.h"
#include "wrapper/NewsEntryService.h"

namespace {

using tervane::platform::foundation::Map;
using tervane::platform::foundation::String;
using tervane::platform::foundation::Value;
using tervane::testing::ControllerPeer;
using tervane::testing::DeviceFacts;
using tervane::testing::FakeDeviceTools;
namespace wrapper = tervane::wrapper;

const auto* const deviceTools = ::testing::AddGlobalTestEnvironment(new FakeDeviceTools);

const String agent = String::fromStdString("2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f60");
const String measurement = String::fromStdString("9a8e1d2c-3b4a-4c59-8f60-2f1c4e0a7b3d");
const std::string agentPath = "/api/v1/measurement-agents/2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f60";

String text(const char* value) { return String::fromStdString(value); }

class RestWrappersTest : public ::testing::Test {
protected:
    ControllerPeer::RecordedRequest onlyRequest() const {
        const auto requests = peer.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? ControllerPeer::RecordedRequest{} : requests.front();
    }

    DeviceFacts facts;
    ControllerPeer peer;
    String base = String::fromStdString(peer.url("/api/v1"));
    wrapper::HistoryService history;
    wrapper::MapService map;
    wrapper::NewsEntryService news;
    wrapper::CertifiedMeasurementService certified;
};

TEST_F(RestWrappersTest, PlatformArgumentsReachTheWireAsTheHostMeansThem) {
    Map unordered;
    unordered.set("zoom_filter", Value(std::string("b")));
    unordered.set("period", Value(std::string("30")));
    const struct {
        const char* name;
        std::function<String()> call;
        std::string target;
        std::string body;  // the data member of an envelope, or the whole body; empty: none checked
    } cases[] = {
        {"history: nil language, paging always sent",
         [&] { return history.requestHistory(base, agent, String(), 0, 20); }, agentPath + "/measurements?page=0&size=20", ""},
        {"history: a page above 2^31-1 keeps its bits",
         [&] { return history.requestHistory(base, agent, text("de"), 4294967295u, 2147483648u); },
         agentPath + "/measurements?lang=de&page=-1&size=-2147483648", ""},
        {"details differ from the full measurement by the suffix only",
         [&] { return history.requestSingleDetailedMeasurement(base, agent, measurement, String()); },
         agentPath + "/measurements/" + measurement.str() + "/details", ""},
        {"full measurement", [&] { return history.requestSingleFullMeasurement(base, agent, measurement, String()); },
         agentPath + "/measurements/" + measurement.str(), ""},
        {"disassociate one",
         [&] { return history.disassociateSingleMeasurement(base, agent, measurement, text("")); },
         agentPath + "/measurements/" + measurement.str() + "?lang=", ""},
        {"news: nil date and language", [&] { return news.requestNews(base, String(), String(), 0, 10); },
         "/api/v1/news?page=0&size=10", ""},
        {"news: the date as given, encoded",
         [&] { return news.requestNews(base, text("2024-05-01 10:00"), text("de"), 1, 10); },
         "/api/v1/news?datetime=2024-05-01%2010%3A00&lang=de&page=1&size=10", ""},
        {"map options", [&] { return map.getMapOptions(base, String()); }, "/api/v1/tiles/info", ""},
        {"markers: nil maps left out",
         [&] { return map.getMarkers(base, 48.2, 16.37, 10, 20, String(), std::nullopt, std::nullopt, String()); },
         "/api/v1/tiles/markers",
         R"({"deserialize_type":"tervane.oxbel.shared.map.MapMarkerRequest","coords":{"deserialize_type":"tervane.oxbel.shared.map.MapCoordinate","lat":48.2,"lon":16.37,"zoom":10,"size":20}})"},
        {"markers: an empty dictionary is an empty object, entries in key order",
         [&] { return map.getMarkers(base, 1.5, 2.5, 0, 10, text("en"), unordered, Map(), text("de")); },
         "/api/v1/tiles/markers?lang=de",
         R"({"deserialize_type":"tervane.oxbel.shared.map.MapMarkerRequest","coords":{"deserialize_type":"tervane.oxbel.shared.map.MapCoordinate","lat":1.5,"lon":2.5,"zoom":0,"size":10},"locale":"en","filter":{"period":"30","zoom_filter":"b"},"options":{}})"},
        {"certified history: page 0 is sent",
         [&] { return certified.getCertifiedMeasurementHistory(base, agent, String(), 0, 10); },
         agentPath + "/past-certified-measurements?page=0&size=10", ""},
        {"complete: a cleared flag is left out",
         [&] { return certified.completeCertifiedMeasurement(base, agent, false, String()); },
         agentPath + "/certified-measurement", R"({"deserialize_type":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearRequests();
        EXPECT_FALSE(c.call().isNil());
        const auto request = onlyRequest();
        EXPECT_EQ(request.target, c.target);
        if (!c.body.empty()) {
            const auto sent = nlohmann::ordered_json::parse(request.body);
            EXPECT_EQ(sent.contains("request_info") ? sent["data"] : sent, nlohmann::ordered_json::parse(c.body));
        }
    }

    struct Month {
        int year;
        int month;
        nlohmann::json data;
    };
    const std::string countType =
        "tervane.varlo.shared.vorka.collector.api.v1.dto.agent.measurementdata.MeasurementsPerAgentByMonthRequest";
    for (const Month& m : {Month{-1, -1, {{"deserialize_type", countType}}},
                           Month{2024, -1, {{"deserialize_type", countType}, {"year", 2024}}},
                           Month{2025, 0, {{"deserialize_type", countType}, {"year", 2025}, {"month", 0}}}}) {
        SCOPED_TRACE(std::to_string(m.year) + "/" + std::to_string(m.month));
        peer.clearRequests();
        EXPECT_FALSE(wrapper::MonthlyMeasurementService().postMeasurementCount(base, agent, m.year, m.month, String())
                         .isNil());
        const auto request = onlyRequest();
        EXPECT_EQ(request.target, agentPath + "/measurement-count");
        EXPECT_EQ(nlohmann::json::parse(request.body)["data"], m.data);
    }
}

TEST_F(RestWrappersTest, AnswersBecomePlatformStrings) {
    const std::string path = "/api/v1/news";
    const struct {
        const char* name;
        std::string body;
        String expected;
    } cases[] = {
        {"the whole envelope", R"({"data":{"b":1,"a":2},"errors":[]})", text(R"({"data":{"b":1,"a":2},"errors":[]})")},
        {"an empty body is an empty string", "", text("")},
        {"cut at the first NUL", std::string("{\"data\":1}\0tail", 15), text("{\"data\":1}")},
        {"invalid UTF-8 is nil", "{\"data\":\"\xFF\"}", String()},
        {"UTF-8 is kept", "{\"data\":\"Z\xC3\xBCrich\"}", text("{\"data\":\"Z\xC3\xBCrich\"}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.setAnswer("GET", path, 200, c.body);
        EXPECT_EQ(news.requestNews(base, String(), String(), 0, 1), c.expected);
    }
    peer.setAnswer("GET", path, 404, R"({"errors":[{"code":404}]})");
    EXPECT_EQ(news.requestNews(base, String(), String(), 0, 1), text(R"({"errors":[{"code":404}]})"));

    EXPECT_TRUE(certified.createCertifiedMeasurement(base, agent, text("not json"), String()).isNil());
    EXPECT_TRUE(history.requestHistory(base, text("not-a-uuid"), String(), 0, 1).isNil());
    peer.clearRequests();
    const String closed = base;
    peer.stop();
    EXPECT_TRUE(history.disassociateAgent(closed, agent, String()).isNil()) << "a refused connection";
    EXPECT_TRUE(map.getMapOptions(closed, String()).isNil());
}

}  // namespace
