#include <gtest/gtest.h>

#include "json/StartParametersJson.h"

using namespace tervane::measurement_library;

namespace {

TEST(StartParametersJson, ReadsEveryKeyAndKeepsDefaultsForAbsentOnes) {
    const auto full = parseStartMeasurementParameters(R"({
        "controllerUrl": "http://127.0.0.1:8080", "agentUuid": "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10",
        "performRttMeasurement": false, "performDownloadMeasurement": false, "performUploadMeasurement": true,
        "performQos": true, "performSpeed": false, "performQosType": {"TCP": true, "UDP": false},
        "indoorOutdoorMode": "INDOOR", "latestNetworkId": 7, "certifiedMeasurementUuid": "c",
        "anonymousModeEnabled": true, "overrideCollectorUrl": "http://127.0.0.1:9/collector",
        "initialGeoLocation": {"latitude": 48.2, "longitude": 16.37}})");
    EXPECT_EQ(full.controllerUrl, "http://127.0.0.1:8080");
    EXPECT_FALSE(full.performRttMeasurement);
    EXPECT_FALSE(full.performSpeed);
    EXPECT_TRUE(full.performQos);
    EXPECT_EQ(full.performQosType, (std::map<std::string, bool>{{"TCP", true}, {"UDP", false}}));
    EXPECT_EQ(full.latestNetworkId, 7);
    EXPECT_TRUE(full.anonymousModeEnabled);
    ASSERT_TRUE(full.initialGeoLocation.has_value());
    EXPECT_EQ(full.initialGeoLocation->latitude, 48.2);
    EXPECT_FALSE(full.initialGeoLocation->time.has_value());

    const auto empty = parseStartMeasurementParameters("{}");
    EXPECT_TRUE(empty.performSpeed);
    EXPECT_TRUE(empty.performRttMeasurement);
    EXPECT_FALSE(empty.performQos);
    EXPECT_TRUE(empty.performQosType.empty());
    EXPECT_FALSE(empty.certifiedMeasurementUuid.has_value());
}

TEST(StartParametersJson, WrongKindsOfPlainMembersFailAndOfOptionalOnesStayEmpty) {
    const char* failing[] = {R"({"performSpeed": "yes"})", R"({"controllerUrl": 5})", R"({"performQosType": []})",
                             "[]", "{not json", R"({"performQos": null})"};
    for (const char* text : failing) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseStartMeasurementParameters(text), std::exception);
    }
    const auto lenient = parseStartMeasurementParameters(
        R"({"latestNetworkId": "seven", "overrideCollectorUrl": null, "initialGeoLocation": 3})");
    EXPECT_FALSE(lenient.latestNetworkId.has_value());
    EXPECT_FALSE(lenient.overrideCollectorUrl.has_value());
    EXPECT_FALSE(lenient.initialGeoLocation.has_value());
}

}  // namespace
