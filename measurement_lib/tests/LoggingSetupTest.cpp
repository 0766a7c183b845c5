#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "RunnerConfiguration.h"
#include "helper/LoggerConfigurationHelper.h"
#include "support/TempDir.h"

using namespace tervane::measurement_library;
using tervane::testing::TempDir;

namespace {

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int countOf(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// Every test leaves the root as it found it, since loggers made later copy it.
class LoggingSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousChannel_ = Poco::Logger::root().getChannel();
        previousLevel_ = Poco::Logger::root().getLevel();
    }
    void TearDown() override {
        Poco::Logger::root().setChannel(previousChannel_);
        Poco::Logger::root().setLevel(previousLevel_);
    }

private:
    Poco::Channel::Ptr previousChannel_;
    int previousLevel_ = 0;
};

TEST_F(LoggingSetupTest, FileChannelGetsPatternLevelAndPath) {
    TempDir dir;
    RunnerConfiguration configuration;
    configuration.logLevel = 6;
    configuration.logChannels = {{"FileChannel", (dir / "run.log").string(), ""}};
    LoggerConfigurationHelper::initializeLogger(&configuration);
    EXPECT_EQ(Poco::Logger::root().getLevel(), 6);

    auto& logger = Poco::Logger::get("LoggingSetupTest.Pattern");
    logger.information("visible line");
    logger.debug("hidden line");
    Poco::Logger::root().getChannel()->close();

    const std::string text = readAll(dir / "run.log");
    EXPECT_EQ(text.find("hidden line"), std::string::npos);
    std::regex pattern(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} LoggingSetupTest\.Pattern \(\d+\) \[Information\]: visible line\n)");
    EXPECT_TRUE(std::regex_search(text, pattern)) << text;
}

// Each channel may write fewer lines than the run's level lets through, and
// leave out the lines the program tells its user in its own words.
TEST_F(LoggingSetupTest, AChannelKeepsItsOwnLevelAndMayLeaveOutToldLines) {
    TempDir dir;
    RunnerConfiguration configuration;
    configuration.logLevel = 6;
    LogChannelConfiguration full{"SimpleFileChannel", (dir / "full.log").string(), ""};
    LogChannelConfiguration terse{"SimpleFileChannel", (dir / "terse.log").string(), ""};
    terse.level = 4;
    terse.withoutToldLines = true;
    configuration.logChannels = {full, terse};
    LoggerConfigurationHelper::initializeLogger(&configuration);

    auto& logger = Poco::Logger::get("LoggingSetupTest.Filtered");
    logger.information("an information line");
    logger.warning("a warning line");
    Poco::Message told(logger.name(), "a failure told elsewhere", Poco::Message::PRIO_ERROR);
    told.set(toldToUserParameter, "1");
    logger.log(told);
    logger.error("an error line");
    Poco::Logger::root().getChannel()->close();

    const std::string fullText = readAll(dir / "full.log");
    const std::string terseText = readAll(dir / "terse.log");
    for (const char* line : {"an information line", "a warning line", "a failure told elsewhere", "an error line"}) {
        EXPECT_EQ(countOf(fullText, line), 1) << line << "\n" << fullText;
    }
    EXPECT_EQ(countOf(terseText, "an information line"), 0) << terseText;
    EXPECT_EQ(countOf(terseText, "a warning line"), 1) << terseText;
    EXPECT_EQ(countOf(terseText, "a failure told elsewhere"), 0) << terseText;
    EXPECT_EQ(countOf(terseText, "an error line"), 1) << terseText;
    // The pattern is applied in front of the filter, which sees the formatted line.
    EXPECT_NE(terseText.find("[Error]: an error line"), std::string::npos) << terseText;
}

TEST_F(LoggingSetupTest, ChannelsByNameInOrderAndUnknownNamesSkipped) {
    TempDir dir;
    RunnerConfiguration configuration;
    configuration.useLogPattern = false;
    configuration.logChannels = {
        {"SimpleFileChannel", (dir / "a.log").string(), ""},
        {"filechannel", (dir / "ignored.log").string(), ""},  // names are case-sensitive
        {"SimpleFileChannel", (dir / "a.log").string(), ""},
    };
    LoggerConfigurationHelper::initializeLogger(&configuration);
    auto& logger = Poco::Logger::get("LoggingSetupTest.Twice");
    logger.warning("twice");
    EXPECT_EQ(countOf(readAll(dir / "a.log"), "twice"), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "ignored.log"));
    // Without the pattern the root holds the splitter itself.
    EXPECT_NE(dynamic_cast<Poco::SplitterChannel*>(Poco::Logger::root().getChannel().get()), nullptr);
}

TEST_F(LoggingSetupTest, OnlyUnknownNamesAddNoChannelAtAll) {
    RunnerConfiguration configuration;
    configuration.useLogPattern = false;
    configuration.logChannels = {{"consolechannel", "", ""}};
    LoggerConfigurationHelper::initializeLogger(&configuration);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Poco::Logger::get("LoggingSetupTest.Nowhere").error("goes nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoggingSetupTest, RotationPropertyIsPassedAndBadValuesReported) {
    TempDir dir;
    RunnerConfiguration configuration;
    configuration.logChannels = {{"FileChannel", (dir / "rot.log").string(), "1 K"},
                                 {"FileChannel", (dir / "bad.log").string(), "every full moon"}};
    testing::internal::CaptureStderr();
    LoggerConfigurationHelper::initializeLogger(&configuration);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not set rotation every full moon\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("could not set rotation 1 K"), std::string::npos);

    auto& logger = Poco::Logger::get("LoggingSetupTest.Rotation");
    for (int i = 0; i < 100; ++i) logger.information(std::string(40, 'x'));
    Poco::Logger::root().getChannel()->close();
    int rotated = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("rot.log.", 0) == 0) ++rotated;
    }
    EXPECT_GT(rotated, 0) << "a 1 K rotation must have rotated the file";
}

TEST_F(LoggingSetupTest, NoConfigurationKeepsLevelAndInstallsPlainConsole) {
    Poco::Logger::root().setLevel(3);
    LoggerConfigurationHelper::initializeLogger(nullptr);
    EXPECT_EQ(Poco::Logger::root().getLevel(), 3);
    EXPECT_NE(dynamic_cast<Poco::SplitterChannel*>(Poco::Logger::root().getChannel().get()), nullptr);
}

TEST_F(LoggingSetupTest, LoggersMadeBeforeASetUpKeepTheirSettings) {
    auto& early = Poco::Logger::get("LoggingSetupTest.Early");
    const auto earlyChannel = early.getChannel();
    RunnerConfiguration configuration;
    configuration.logLevel = 8;
    LoggerConfigurationHelper::initializeLogger(&configuration);
    EXPECT_EQ(early.getChannel(), earlyChannel);
    auto& late = Poco::Logger::get("LoggingSetupTest.Late");
    EXPECT_EQ(late.getLevel(), 8);
    EXPECT_EQ(late.getChannel(), Poco::Logger::root().getChannel());
    EXPECT_NE(dynamic_cast<Poco::FormattingChannel*>(late.getChannel().get()), nullptr);
}

}  // namespace
