#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/system/system_error.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/BoostJsonHelper.h"
#include "helper/ProbeHelper.h"
#include "json/EnvelopeJson.h"
#include "service/RequestCreationService.h"
#include "service/SystemInformationService.h"

namespace tervane::measurement_library {
namespace {

template <class T>
std::string roundTrip(const std::string& text) {
    return BoostJsonHelper::print(BoostJsonHelper::parseToStruct<T>(text));
}

struct RoundTripCase {
    const char* name;
    std::string (*roundTrip)(const std::string&);
    std::string input;
    std::string expected;  // empty: the input itself
};

const std::string fullRequestInfo =
    R"({"agent_uuid":"9f1c","language":"de_AT","timezone":"Europe/Vienna","os_name":"macOS",)"
    R"("os_version":"14.2","os_platform":"macOS","api_level":"v1","code_name":"MacBookPro18,3",)"
    R"("model":"MacBook Pro","app_version_name":"1.2.3","app_version_code":42,"app_git_revision":"abc123",)"
    R"("boardid":"B0A4","hostname":"probe-1","image_build_timestamp":"2024-01-02T03:04:05Z",)"
    R"("agent_type":"DESKTOP","certified_measurement_uuid":"c3","anonymous_mode":true})";

TEST(EnvelopeJson, DtosSurviveARoundTripInTheirKeyOrder) {
    const std::vector<RoundTripCase> cases = {
        {"request info, default", &roundTrip<ApiRequestInfo>, "{}", R"({"anonymous_mode":false})"},
        {"request info, every member", &roundTrip<ApiRequestInfo>, fullRequestInfo, ""},
        {"request info, some members", &roundTrip<ApiRequestInfo>,
         R"({"agent_uuid":"a","app_version_code":-4,"anonymous_mode":true})", ""},
        {"request info, keys in declaration order come out in key order", &roundTrip<ApiRequestInfo>,
         R"({"agent_type":"DESKTOP","agent_uuid":"a","model":"m","code_name":"c","anonymous_mode":false,)"
         R"("image_build_timestamp":"t"})",
         R"({"agent_uuid":"a","code_name":"c","model":"m","image_build_timestamp":"t","agent_type":"DESKTOP",)"
         R"("anonymous_mode":false})"},
        {"response info, every member", &roundTrip<ApiResponseInfo>,
         R"({"provider_short_name":"ISP","provider_name":"An ISP","public_ip_as_name":"AS1","provider_country":"AT",)"
         R"("public_ip":"192.0.2.1"})",
         ""},
        {"response info, some members", &roundTrip<ApiResponseInfo>, R"({"provider_name":"p","public_ip":"::1"})",
         ""},
        {"response info, none", &roundTrip<ApiResponseInfo>, "{}", ""},
        {"geo location, latitude and longitude", &roundTrip<GeoLocationDto>, R"({"latitude":48,"longitude":16.5})",
         R"({"latitude":4.8E1,"longitude":1.65E1})"},
        {"geo location, every member", &roundTrip<GeoLocationDto>,
         R"({"time":"2024-01-02T03:04:05","relative_time_ns":18446744073709551615,"provider":"gps",)"
         R"("accuracy":1.5E0,"altitude":-2E0,"heading":9E1,"speed":0E0,"latitude":4.8E1,"longitude":1.6E1})",
         ""},
        {"geo location, none", &roundTrip<GeoLocationDto>, "{}", ""},
        {"list of geo locations", &roundTrip<std::vector<GeoLocationDto>>, R"([{"latitude":1E0},{}])", ""},
        {"bare payload", &roundTrip<BasicRequest>, R"({"deserialize_type":"registration"})", ""},
        {"request envelope", &roundTrip<ApiRequest<BasicRequest>>,
         R"({"data":{"deserialize_type":"registration"},"request_info":)" + fullRequestInfo + "}", ""},
        {"request envelope, both keys absent", &roundTrip<ApiRequest<BasicRequest>>, "{}",
         R"({"data":{"deserialize_type":""},"request_info":{"anonymous_mode":false}})"},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.roundTrip(c.input), c.expected.empty() ? c.input : c.expected);
    }
}

TEST(EnvelopeJson, RequestInfoWritesCodeNameBeforeModelAndAgentTypeLast) {
    ApiRequestInfo info;
    info.agent_type = "DESKTOP";
    info.agent_uuid = "9f1c";
    info.language = "de_AT";
    info.timezone = "Europe/Vienna";
    info.os_name = "macOS";
    info.os_version = "14.2";
    info.os_platform = "macOS";
    info.api_level = "v1";
    info.model = "MacBook Pro";
    info.code_name = "MacBookPro18,3";
    info.app_version_name = "1.2.3";
    info.app_version_code = 42;
    info.app_git_revision = "abc123";
    info.boardid = "B0A4";
    info.hostname = "probe-1";
    info.image_build_timestamp = "2024-01-02T03:04:05Z";
    info.certified_measurement_uuid = "c3";
    info.anonymous_mode = true;
    EXPECT_EQ(BoostJsonHelper::print(info), fullRequestInfo);
}

TEST(EnvelopeJson, RequestEnvelopeWritesDataThenRequestInfo) {
    ApiRequest<BasicRequest> request{BasicRequest("registration"), ApiRequestInfo{}};
    request.request_info.agent_uuid = "a";
    EXPECT_EQ(BoostJsonHelper::print(request),
              R"({"data":{"deserialize_type":"registration"},"request_info":{"agent_uuid":"a","anonymous_mode":false}})");
}

TEST(EnvelopeJson, GeoLocationWithoutANumberStaysValidJson) {
    GeoLocationDto location;
    location.latitude = std::numeric_limits<double>::quiet_NaN();
    location.longitude = 16.0;
    EXPECT_EQ(BoostJsonHelper::print(location), R"({"latitude":null,"longitude":1.6E1})");
}

// --------------------------------------------------------------------------
// Reader rules

template <class T>
struct ReadCase {
    const char* name;
    const char* json;
    bool throws;
    bool (*holds)(const T&);
};

using RequestInfoCase = ReadCase<ApiRequestInfo>;

TEST(EnvelopeJson, RequestInfoReaderEmptiesBadOptionalsAndInsistsOnABooleanAnonymousMode) {
    const std::vector<RequestInfoCase> cases = {
        {"nothing present", "{}", false,
         [](const ApiRequestInfo& i) {
             return !i.agent_type && !i.agent_uuid && !i.language && !i.timezone && !i.os_name && !i.os_version &&
                    !i.os_platform && !i.api_level && !i.model && !i.code_name && !i.app_version_name &&
                    !i.app_version_code && !i.app_git_revision && !i.boardid && !i.hostname &&
                    !i.image_build_timestamp && !i.certified_measurement_uuid && !i.anonymous_mode;
         }},
        {"text null", R"({"language": null, "timezone": "UTC"})", false,
         [](const ApiRequestInfo& i) { return !i.language && i.timezone == "UTC"; }},
        {"text of the wrong kind", R"({"language": 5, "hostname": ["h"], "boardid": "b"})", false,
         [](const ApiRequestInfo& i) { return !i.language && !i.hostname && i.boardid == "b"; }},
        {"version code at the 32-bit minimum", R"({"app_version_code": -2147483648})", false,
         [](const ApiRequestInfo& i) { return i.app_version_code == -2147483647 - 1; }},
        {"version code beyond 32 bits", R"({"app_version_code": 2147483648})", false,
         [](const ApiRequestInfo& i) { return !i.app_version_code; }},
        {"version code 3.0", R"({"app_version_code": 3.0})", false,
         [](const ApiRequestInfo& i) { return i.app_version_code == 3; }},
        {"version code 1.5", R"({"app_version_code": 1.5})", false,
         [](const ApiRequestInfo& i) { return !i.app_version_code; }},
        {"version code as text", R"({"app_version_code": "3"})", false,
         [](const ApiRequestInfo& i) { return !i.app_version_code; }},
        {"anonymous mode true", R"({"anonymous_mode": true})", false,
         [](const ApiRequestInfo& i) { return i.anonymous_mode; }},
        {"anonymous mode as text", R"({"anonymous_mode": "true"})", true, nullptr},
        {"anonymous mode as a number", R"({"anonymous_mode": 1})", true, nullptr},
        {"anonymous mode null", R"({"anonymous_mode": null})", true, nullptr},
        {"not an object", R"(["agent_uuid"])", true, nullptr},
        {"null", "null", true, nullptr},
    };
    for (const RequestInfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::json::value json = BoostJsonHelper::parse(c.json);
        if (c.throws) {
            EXPECT_THROW(boost::json::value_to<ApiRequestInfo>(json), boost::system::system_error);
        } else {
            EXPECT_TRUE(c.holds(boost::json::value_to<ApiRequestInfo>(json)));
        }
    }
}

using CollectorAnswer = ApiResponse<MeasurementResultResponse>;
using CollectorCase = ReadCase<CollectorAnswer>;

TEST(EnvelopeJson, CollectorAnswerReadsDataOnlyAndIgnoresEverythingElse) {
    const std::vector<CollectorCase> cases = {
        {"identifiers without a certified one",
         R"({"data": {"uuid": "m-1", "open_data_uuid": "o-1"}, "errors": []})", false,
         [](const CollectorAnswer& a) {
             return a.data.uuid == "m-1" && a.data.open_data_uuid == "o-1" && !a.data.certified_measurement_uuid;
         }},
        {"certified measurement", R"({"data": {"uuid": "m", "open_data_uuid": "o", "certified_measurement_uuid": "c"}})",
         false, [](const CollectorAnswer& a) { return a.data.certified_measurement_uuid == "c"; }},
        {"certified identifier of the wrong kind", R"({"data": {"uuid": "m", "certified_measurement_uuid": 5}})", false,
         [](const CollectorAnswer& a) { return a.data.uuid == "m" && !a.data.certified_measurement_uuid; }},
        {"certified identifier null", R"({"data": {"certified_measurement_uuid": null}})", false,
         [](const CollectorAnswer& a) { return !a.data.certified_measurement_uuid; }},
        {"only errors", R"({"errors": [{"message": "stored nothing"}]})", false,
         [](const CollectorAnswer& a) { return a.data.uuid.empty() && a.data.open_data_uuid.empty(); }},
        {"empty answer", "{}", false, [](const CollectorAnswer& a) { return a.data.uuid.empty(); }},
        {"unknown keys inside data", R"({"data": {"uuid": "m", "extra": {"x": 1}}})", false,
         [](const CollectorAnswer& a) { return a.data.uuid == "m"; }},
        {"answer an array", R"([{"data": {"uuid": "m"}}])", true, nullptr},
        {"answer a text", R"("m")", true, nullptr},
        {"answer null", "null", true, nullptr},
        {"data null", R"({"data": null})", true, nullptr},
        {"data an array", R"({"data": []})", true, nullptr},
        {"uuid a number", R"({"data": {"uuid": 5}})", true, nullptr},
        {"uuid null", R"({"data": {"uuid": null}})", true, nullptr},
        {"open data identifier a boolean", R"({"data": {"open_data_uuid": true}})", true, nullptr},
    };
    for (const CollectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::json::value json = BoostJsonHelper::parse(c.json);
        if (c.throws) {
            EXPECT_THROW(boost::json::value_to<std::unique_ptr<CollectorAnswer>>(json), boost::system::system_error);
        } else {
            const auto answer = boost::json::value_to<std::unique_ptr<CollectorAnswer>>(json);
            ASSERT_NE(answer, nullptr);
            EXPECT_TRUE(c.holds(*answer));
        }
    }
}

using RequestCase = ReadCase<ApiRequest<BasicRequest>>;

TEST(EnvelopeJson, RequestEnvelopeReaderNeedsObjectsWhereKeysArePresent) {
    const std::vector<RequestCase> cases = {
        {"both keys", R"({"data": {"deserialize_type": "t"}, "request_info": {"agent_uuid": "a"}})", false,
         [](const ApiRequest<BasicRequest>& r) {
             return r.data.deserialize_type == "t" && r.request_info.agent_uuid == "a";
         }},
        {"neither key", "{}", false,
         [](const ApiRequest<BasicRequest>& r) { return r.data.deserialize_type.empty() && !r.request_info.agent_uuid; }},
        {"data not an object", R"({"data": "t"})", true, nullptr},
        {"request info not an object", R"({"request_info": []})", true, nullptr},
        {"request info with a bad anonymous mode", R"({"request_info": {"anonymous_mode": "no"}})", true, nullptr},
        {"envelope not an object", "[]", true, nullptr},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::json::value json = BoostJsonHelper::parse(c.json);
        if (c.throws) {
            EXPECT_THROW(boost::json::value_to<ApiRequest<BasicRequest>>(json), boost::system::system_error);
        } else {
            EXPECT_TRUE(c.holds(boost::json::value_to<ApiRequest<BasicRequest>>(json)));
        }
    }
}

using GeoCase = ReadCase<GeoLocationDto>;

TEST(EnvelopeJson, GeoLocationReaderEmptiesEveryBadMember) {
    const std::vector<GeoCase> cases = {
        {"numbers of either kind", R"({"latitude": 48, "longitude": 16.25, "relative_time_ns": 1.0})", false,
         [](const GeoLocationDto& g) {
             return g.latitude == 48.0 && g.longitude == 16.25 && g.relative_time_ns == 1U;
         }},
        {"relative time negative", R"({"relative_time_ns": -1, "provider": "gps"})", false,
         [](const GeoLocationDto& g) { return !g.relative_time_ns && g.provider == "gps"; }},
        {"relative time a fraction", R"({"relative_time_ns": 1.5})", false,
         [](const GeoLocationDto& g) { return !g.relative_time_ns; }},
        {"numbers as text", R"({"latitude": "48", "accuracy": "1"})", false,
         [](const GeoLocationDto& g) { return !g.latitude && !g.accuracy; }},
        {"texts as numbers", R"({"time": 5, "provider": null})", false,
         [](const GeoLocationDto& g) { return !g.time && !g.provider; }},
        {"not an object", "[48, 16]", true, nullptr},
    };
    for (const GeoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::json::value json = BoostJsonHelper::parse(c.json);
        if (c.throws) {
            EXPECT_THROW(boost::json::value_to<GeoLocationDto>(json), boost::system::system_error);
        } else {
            EXPECT_TRUE(c.holds(boost::json::value_to<GeoLocationDto>(json)));
        }
    }
}

// --------------------------------------------------------------------------
// Filling the client description. The device facts come from the machine
// (through the platform's stand-in tools); the application information is
// process-wide and restored after each test.

struct Application {
    std::string versionName;
    int versionCode = 0;
    std::string gitRevision;
    std::string timezone;
    std::string lang;
};

class FillApiRequestInfoTest : public ::testing::Test {
protected:
    void SetUp() override { saved = SystemInformationService::applicationInformation(); }

    void TearDown() override { SystemInformationService::setApplicationInformation(saved); }

    static void setApplication(const Application& application) {
        SystemInformationService::setApplicationInformation({application.versionName, application.versionCode,
                                                             application.gitRevision, application.timezone,
                                                             application.lang});
    }

    SystemInformationService::ApplicationInformation saved;
};

struct ApplicationCase {
    const char* name;
    Application application;
    std::string language;
    std::string timezone;
    std::optional<std::string> versionName;
    std::optional<int> versionCode;
    std::optional<std::string> gitRevision;
};

TEST_F(FillApiRequestInfoTest, TakesTheApplicationInformationOrItsDefaults) {
    const std::vector<ApplicationCase> cases = {
        {"nothing set", {}, "en_US", "UTC", std::nullopt, std::nullopt, std::nullopt},
        {"everything set", {"2.0.1", 201, "f00d", "Europe/Vienna", "de_AT"}, "de_AT", "Europe/Vienna", "2.0.1", 201,
         "f00d"},
        {"version code 1", {"", 1, "", "", ""}, "en_US", "UTC", std::nullopt, 1, std::nullopt},
        {"negative version code", {"n", -5, "r", "Asia/Tokyo", ""}, "en_US", "Asia/Tokyo", "n", std::nullopt, "r"},
    };
    const RequestCreationService& service = RequestCreationService::get();
    for (const ApplicationCase& c : cases) {
        SCOPED_TRACE(c.name);
        setApplication(c.application);
        ApiRequestInfo info;
        service.fillApiRequestInfo(info);
        EXPECT_EQ(info.language, c.language);
        EXPECT_EQ(info.timezone, c.timezone);
        EXPECT_EQ(info.app_version_name, c.versionName);
        EXPECT_EQ(info.app_version_code, c.versionCode);
        EXPECT_EQ(info.app_git_revision, c.gitRevision);
    }
}

// The user interface may send the application information while a run fills
// its descriptions: each description gets the members of one write together.
TEST_F(FillApiRequestInfoTest, ApplicationInformationChangesWhileDescriptionsAreFilled) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int round = 0; !stop; ++round) {
            const bool even = round % 2 == 0;
            SystemInformationService::setFlutterConfiguration(even ? "2.0" : "3.0", even ? 20 : 30,
                                                              even ? "rev-2" : "rev-3", "UTC");
        }
    });
    int mixed = 0;
    const RequestCreationService& service = RequestCreationService::get();
    // Each fill asks the device for its board identifier, a command of its own.
    for (int i = 0; i < 20; ++i) {
        ApiRequestInfo info;
        service.fillApiRequestInfo(info);
        if (!info.app_version_name) continue;
        const bool two = *info.app_version_name == "2.0";
        if (info.app_version_code != (two ? 20 : 30) || info.app_git_revision != (two ? "rev-2" : "rev-3")) ++mixed;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

TEST_F(FillApiRequestInfoTest, KeepsWhatItHasNothingToPutIn) {
    setApplication({});
    ApiRequestInfo info;
    info.app_version_name = "old";
    info.app_version_code = 7;
    info.app_git_revision = "rev";
    info.certified_measurement_uuid = "cert";
    info.anonymous_mode = true;
    RequestCreationService::get().fillApiRequestInfo(info);
    EXPECT_EQ(info.app_version_name, "old");
    EXPECT_EQ(info.app_version_code, 7);
    EXPECT_EQ(info.app_git_revision, "rev");
    EXPECT_EQ(info.certified_measurement_uuid, "cert");
    EXPECT_TRUE(info.anonymous_mode);
}

TEST_F(FillApiRequestInfoTest, DescribesThisDesktopWithTheCapturedFacts) {
    RequestCreationService& service = RequestCreationService::get();
    ApiRequestInfo info;
    service.fillApiRequestInfo(info, {"agent-1", std::nullopt});
    EXPECT_EQ(info.agent_type, "DESKTOP");
    EXPECT_EQ(info.agent_uuid, "agent-1");
    EXPECT_EQ(info.os_platform, "macOS");
    EXPECT_EQ(info.api_level, "v1");
    EXPECT_EQ(info.os_name, service.osName);
    EXPECT_EQ(info.os_version, service.osVersion);
    EXPECT_EQ(info.hostname, service.hostname);
    EXPECT_EQ(info.image_build_timestamp, service.imageBuildTimestamp);
    ASSERT_TRUE(info.model && info.code_name);
    EXPECT_FALSE(info.model->empty());
    EXPECT_FALSE(info.code_name->empty());
    ASSERT_TRUE(info.boardid);
    EXPECT_FALSE(info.boardid->empty());

    // No identifier empties the member.
    service.fillApiRequestInfo(info);
    EXPECT_FALSE(info.agent_uuid);
}

TEST_F(FillApiRequestInfoTest, CapturesTheDeviceFactsOnceAtConstruction) {
    const RequestCreationService service;
    EXPECT_EQ(service.hostname, ProbeHelper::getHostname());
    EXPECT_EQ(service.osName, ProbeHelper::getOsName());
    EXPECT_EQ(service.osVersion, ProbeHelper::getOsVersion());
    EXPECT_EQ(service.imageBuildTimestamp, ProbeHelper::getImageBuildTimestampStr());
    EXPECT_EQ(service.osPlatform, "macOS");
    const std::optional<std::string> model = ProbeHelper::getModel();
    EXPECT_EQ(service.model, model && !model->empty() ? *model : "probe");
    const std::optional<std::string> codeName = ProbeHelper::getCodeName();
    EXPECT_EQ(service.codeName, codeName && !codeName->empty() ? *codeName : "probe");
}

struct FallbackCase {
    const char* name;
    std::optional<std::string> fact;
    std::string expected;
};

TEST_F(FillApiRequestInfoTest, SaysProbeOnlyWhenTheDeviceToldNoModel) {
    const std::vector<FallbackCase> cases = {
        {"no fact", std::nullopt, "probe"},
        {"empty fact", "", "probe"},
        {"a fact", "Mac mini", "Mac mini"},
    };
    RequestCreationService& service = RequestCreationService::get();
    const std::optional<std::string> savedModel = service.model;
    const std::optional<std::string> savedCodeName = service.codeName;
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        service.model = c.fact;
        service.codeName = c.fact;
        ApiRequestInfo info;
        service.fillApiRequestInfo(info);
        EXPECT_EQ(info.model, c.expected);
        EXPECT_EQ(info.code_name, c.expected);
    }
    service.model = savedModel;
    service.codeName = savedCodeName;
}

TEST_F(FillApiRequestInfoTest, FreshDescriptionLeavesOutAVersionCodeOfZeroOrLess) {
    for (const int code : {0, -1}) {
        SCOPED_TRACE(code);
        setApplication({"", code, "", "", ""});
        ApiRequestInfo info;
        RequestCreationService::get().fillApiRequestInfo(info);
        const std::string text = BoostJsonHelper::print(info);
        EXPECT_EQ(text.find("app_version_code"), std::string::npos) << text;
        EXPECT_NE(text.find(R"("language":"en_US","timezone":"UTC")"), std::string::npos) << text;
    }
    setApplication({"", 12, "", "", ""});
    ApiRequestInfo info;
    RequestCreationService::get().fillApiRequestInfo(info);
    const boost::json::object written = boost::json::value_from(info).as_object();
    ASSERT_TRUE(written.contains("app_version_code"));
    EXPECT_TRUE(written.at("app_version_code").is_int64());
    EXPECT_EQ(written.at("app_version_code").as_int64(), 12);
    EXPECT_EQ(written.at("anonymous_mode"), false);
}

}  // namespace
}  // namespace tervane::measurement_library
