// Log configuration through the facade and the dictionary conversions.

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform_foundation/Diagnostics.h"
#include "platform_foundation/String.h"
#include "platform_foundation/Value.h"
#include "wrapper/LogConfiguration.h"
#include "wrapper/PlatformUtil.h"

namespace {

namespace foundation = tervane::platform::foundation;
using foundation::String;
using foundation::Value;
using tervane::wrapper::LogConfiguration;
using tervane::wrapper::PlatformUtil;

TEST(LogConfigurationTest, LevelNames) {
    const struct {
        String name;
        int level;
    } cases[] = {
        {String::stringWithUTF8String("trace"), 8}, {String::stringWithUTF8String("TRACE"), 8},
        {String::stringWithUTF8String("Debug"), 7}, {String::stringWithUTF8String("info"), 6},
        {String::stringWithUTF8String("warning"), 6}, {String::stringWithUTF8String(""), 6},
        {String::stringWithUTF8String("tracer"), 6}, {String(), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.isNil() ? "nil" : c.name.str());
        EXPECT_EQ(LogConfiguration::levelNumber(c.name), c.level);
    }
}

TEST(LogConfigurationTest, TheLevelReachesLoggersMadeBefore) {
    // Loggers of the core that exist before the host configures logging.
    Poco::Logger& executor = Poco::Logger::get("MeasurementExecutorService");
    Poco::Logger& task = Poco::Logger::get("TaskRunner");
    executor.setLevel(Poco::Message::PRIO_ERROR);
    task.setLevel(Poco::Message::PRIO_FATAL);
    for (const auto& [name, level] : std::vector<std::pair<const char*, int>>{{"trace", 8}, {"info", 6}, {"debug", 7}}) {
        SCOPED_TRACE(name);
        LogConfiguration::initializeLoggerWithLogLevel(String::stringWithUTF8String(name));
        EXPECT_EQ(Poco::Logger::root().getLevel(), level);
        EXPECT_EQ(executor.getLevel(), level);
        EXPECT_EQ(task.getLevel(), level);
        EXPECT_EQ(Poco::Logger::get("MadeAfterwards").getLevel(), level);
        EXPECT_EQ(executor.getChannel(), Poco::Logger::root().getChannel());
    }
}

TEST(PlatformUtilTest, DictionaryOfStringsToMapAndBack) {
    const foundation::Map dictionary{{"b", Value("2")}, {"a", Value("1")}, {"", Value("")}, {"\xC3\xBC", Value("x")}};
    const auto map = PlatformUtil::dictionaryToStdMap(dictionary);
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map.begin()->first, "");
    EXPECT_EQ(std::next(map.begin())->first, "a");
    EXPECT_EQ(map.at("b"), "2");
    const auto back = PlatformUtil::stdMapToDictionary(map);
    EXPECT_EQ(back.keys(), (std::vector<std::string>{"", "a", "b", "\xC3\xBC"}));
    EXPECT_EQ(PlatformUtil::dictionaryToStdMap(back), map);

    EXPECT_TRUE(PlatformUtil::dictionaryToStdMap({}).empty());
    EXPECT_FALSE(PlatformUtil::nullableDictionaryToOptionalStdMap(std::nullopt));
    const auto empty = PlatformUtil::nullableDictionaryToOptionalStdMap(foundation::Map{});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(PlatformUtil::nullableDictionaryToOptionalStdMap(dictionary), map);
}

TEST(PlatformUtilTest, EveryOtherValueKindIsLeftOutAndReported) {
    std::vector<std::string> problems;
    const auto previous = foundation::setProblemSink([&](std::string_view line) { problems.emplace_back(line); });
    const struct {
        const char* kind;
        Value value;
    } cases[] = {
        {"null", Value()},
        {"bool", Value(true)},
        {"Int32", Value(7)},
        {"Int64", Value(std::int64_t{1} << 40)},
        {"UInt64", Value(std::uint64_t{18446744073709551615ull})},
        {"Float", Value(0.5f)},
        {"Double", Value(0.25)},
        {"list", Value(foundation::List{Value("x")})},
        {"map", Value(foundation::Map{{"k", Value("v")}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        problems.clear();
        const auto map = PlatformUtil::dictionaryToStdMap(foundation::Map{{"kept", Value("yes")}, {"other", c.value}});
        EXPECT_EQ(map, (std::map<std::string, std::string>{{"kept", "yes"}}));
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("\"other\""), std::string::npos) << problems[0];
    }
    foundation::setProblemSink(previous);
}

}  // namespace
