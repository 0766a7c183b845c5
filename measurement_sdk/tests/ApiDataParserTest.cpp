#include "service/ApiDataParser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "dto/ApiRequestInfo.h"
#include "service/SystemInformationService.h"
#include "support/FakeDeviceTools.h"

namespace {

using tervane::measurement_library::ApiRequestInfo;
using tervane::measurement_library::SystemInformationService;
using tervane::measurement_sdk::ApiDataParser;
using tervane::testing::FakeProgram;
using tervane::testing::FakeDeviceTools;
using tervane::testing::FakeProgramSearchPath;

const auto* const searchPath = ::testing::AddGlobalTestEnvironment(new FakeDeviceTools);

struct MemberCase {
    const char* name;
    std::string body;
    std::optional<std::string> data;
    std::optional<std::string> errors;
};

TEST(ApiDataParserTest, DataAndErrorsMembersAsCompactJson) {
    const MemberCase cases[] = {
        {"sorted members, empty errors", R"({"data": {"b": 1, "a": 2}, "errors": []})", R"({"a":2,"b":1})", "[]"},
        {"null data", R"({"data": null, "errors": [{"code": 3}]})", std::nullopt, R"([{"code":3}])"},
        {"no data", R"({"errors": ["x"]})", std::nullopt, R"(["x"])"},
        {"array body", R"([{"data": 1}])", std::nullopt, std::nullopt},
        {"empty body", "", std::nullopt, std::nullopt},
        {"not json", "<html>502</html>", std::nullopt, std::nullopt},
        {"comment is not json", "{\"data\": 1 /* c */}", std::nullopt, std::nullopt},
        {"empty string data", R"({"data": ""})", R"("")", std::nullopt},
        {"zero data", R"({"data": 0})", "0", std::nullopt},
        {"non-ASCII stays UTF-8", "{\"data\": \"Z\xC3\xBCrich\"}", "\"Z\xC3\xBCrich\"", std::nullopt},
        {"nested sorted", R"({"data": {"z": {"y": 1, "x": [true, 1.5]}}})", R"({"z":{"x":[true,1.5],"y":1}})",
         std::nullopt},
        {"invalid UTF-8", "{\"data\": \"\xFF\"}", std::nullopt, std::nullopt},
        {"too deep", "{\"data\": " + std::string(ApiDataParser::maxNestingDepth + 1, '[') +
                         std::string(ApiDataParser::maxNestingDepth + 1, ']') + "}",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ApiDataParser::getData(c.body), c.data);
        EXPECT_EQ(ApiDataParser::getErrors(c.body), c.errors);
    }
}

TEST(ApiDataParserTest, BracketsInsideStringsDoNotCountAsNesting) {
    const std::string deepText(ApiDataParser::maxNestingDepth * 2, '[');
    EXPECT_EQ(ApiDataParser::getData(R"({"data": ")" + deepText + R"("})"), "\"" + deepText + "\"");
}

class RequestInfoTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = SystemInformationService::applicationInformation(); }
    void TearDown() override { SystemInformationService::setApplicationInformation(previous_); }

    static void setApplication(std::string name, int code, std::string revision, std::string timezone) {
        SystemInformationService::ApplicationInformation information;
        information.appVersionName = std::move(name);
        information.appVersionCode = code;
        information.appGitRevision = std::move(revision);
        information.timezone = std::move(timezone);
        SystemInformationService::setApplicationInformation(information);
    }

private:
    SystemInformationService::ApplicationInformation previous_;
};

TEST_F(RequestInfoTest, FixedFactsDeviceFactsAndApplicationInformation) {
    const auto dir = FakeProgramSearchPath::directory();
    FakeProgram swVers(dir, "sw_vers",
                       "case \"$1\" in -productName) echo macOS;; -productVersion) echo 14.2.1;; esac");
    FakeProgram profiler(dir, "system_profiler",
                         "printf '      Model Name: MacBook Pro\\n      Model Identifier: Mac15,3\\n'");
    FakeProgram hostname(dir, "hostname", "echo probe-7");
    setApplication("2.4.0", 240, "abc123", "Europe/Vienna");

    ApiRequestInfo info;
    ApiDataParser::fillAdditionalRequestInfoParams(info, "", std::string("de_AT"));
    EXPECT_EQ(info.agent_type, "DESKTOP");
    EXPECT_EQ(info.agent_uuid, "");
    EXPECT_EQ(info.language, "de_AT");
    EXPECT_EQ(info.timezone, "Europe/Vienna");
    EXPECT_EQ(info.os_name, "macOS");
    EXPECT_EQ(info.os_version, "14.2.1");
    EXPECT_EQ(info.os_platform, "macOS");
    EXPECT_EQ(info.api_level, "v1");
    EXPECT_EQ(info.model, "MacBook Pro");
    EXPECT_EQ(info.code_name, "Mac15,3");
    EXPECT_EQ(info.hostname, "probe-7");
    EXPECT_EQ(info.app_version_name, "2.4.0");
    EXPECT_EQ(info.app_version_code, 240);
    EXPECT_EQ(info.app_git_revision, "abc123");
    EXPECT_FALSE(info.boardid);
    EXPECT_FALSE(info.image_build_timestamp);
    EXPECT_FALSE(info.certified_measurement_uuid);
    EXPECT_FALSE(info.anonymous_mode);
}

TEST_F(RequestInfoTest, FallbacksWhenNothingIsKnown) {
    const auto dir = FakeProgramSearchPath::directory();
    FakeProgram swVers(dir, "sw_vers", "exit 1");
    FakeProgram profiler(dir, "system_profiler", "exit 0");
    FakeProgram hostname(dir, "hostname", "exit 2");
    struct Case {
        const char* name;
        std::optional<std::string> language;
        std::string expectedLanguage;
        int versionCode;
    };
    const Case cases[] = {
        {"no language, code 0", std::nullopt, "en_US", 0},
        {"empty language, negative code", std::string(), "", -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setApplication("", c.versionCode, "", "");
        ApiRequestInfo info;
        ApiDataParser::fillAdditionalRequestInfoParams(info, "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f60", c.language);
        EXPECT_EQ(info.agent_uuid, "2f1c4e0a-7b3d-4c59-9a8e-1d2c3b4a5f60");
        EXPECT_EQ(info.language, c.expectedLanguage);
        EXPECT_EQ(info.timezone, "UTC");
        EXPECT_FALSE(info.os_name);
        EXPECT_FALSE(info.os_version);
        EXPECT_FALSE(info.model);
        EXPECT_FALSE(info.code_name);
        EXPECT_FALSE(info.hostname);
        EXPECT_FALSE(info.app_version_name);
        EXPECT_FALSE(info.app_version_code);
        EXPECT_FALSE(info.app_git_revision);
        EXPECT_EQ(info.os_platform, "macOS");
    }
}

}  // namespace
