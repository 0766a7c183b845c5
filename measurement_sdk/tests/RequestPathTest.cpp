#include "service/RequestPath.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/RequestService.h"

namespace {

using tervane::measurement_library::RequestService;
using tervane::measurement_sdk::InvalidPathParameter;
using tervane::measurement_sdk::RequestPath;

constexpr const char* agent = "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f60";
constexpr const char* measurement = "9A8E1D2C-3B4A-4C59-8F60-2F1C4E0A7B3D";

TEST(RequestPathTest, OnlyCanonicalUuidTextIsAnIdentifier) {
    const struct {
        const char* text;
        bool uuid;
    } cases[] = {
        {agent, true},
        {measurement, true},
        {"", false},
        {"2f1c4e0a7b3d4c599a8e1d2c3b4a5f60", false},
        {"2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f6", false},
        {"2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f600", false},
        {"2f1c4e0g-7b3d-4c59-9a8e-1d2c3b4a5f60", false},
        {"2f1c4e0a-7b3d-4c59-9a8e_1d2c3b4a5f60", false},
        {"../../../admin/x-7b3d-4c59-9a8e-1d2c", false},
        {"2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f6?", false},
        {"{2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RequestPath::isUuid(c.text), c.uuid);
    }
}

TEST(RequestPathTest, OtherPathValuesArePercentEncoded) {
    const struct {
        std::string value;
        std::string encoded;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a/b", "a%2Fb"},
        {"..", ".."},
        {"x?y#z", "x%3Fy%23z"},
        {"50% off", "50%25%20off"},
        {"\xC3\xBC", "%C3%BC"},
        {std::string("a\0b", 3), "a%00b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(RequestPath::encodeSegment(c.value), c.encoded);
    }
}

TEST(RequestPathTest, IdentifiersArePlacedOnlyWhenTheyAreUuids) {
    RequestService& service = RequestService::get();
    const std::string url = "http://127.0.0.1:1/api/v1/agents/{agentUuid}/measurements/{measurementUuid}";
    EXPECT_EQ(RequestPath::placeIdentifiers(service, url, agent, std::string(measurement)),
              std::string("http://127.0.0.1:1/api/v1/agents/") + agent + "/measurements/" + measurement);
    EXPECT_EQ(RequestPath::placeIdentifiers(service, url, agent, std::nullopt),
              std::string("http://127.0.0.1:1/api/v1/agents/") + agent + "/measurements/{measurementUuid}");

    const struct {
        const char* name;
        std::optional<std::string> agentUuid;
        std::optional<std::string> measurementUuid;
        const char* message;
    } refused[] = {
        {"agent climbs", std::string("../../admin"), std::nullopt, "agent identifier is not a UUID"},
        {"empty agent", std::string(), std::string(measurement), "agent identifier is not a UUID"},
        {"measurement with query", std::string(agent), std::string("x?delete=1"),
         "measurement identifier is not a UUID"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            RequestPath::placeIdentifiers(service, url, c.agentUuid, c.measurementUuid);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidPathParameter& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
