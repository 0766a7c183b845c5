#include <gtest/gtest.h>

#include "DriverScript.h"

namespace tervane::platform::flutter::driver {
namespace {

using foundation::Map;
using foundation::Value;

TEST(DriverScriptTest, ReadsEachKindOfStep) {
    struct Case {
        const char* text;
        Step::Kind kind;
        std::string channel;
        std::string method;
        Value arguments;
        std::int64_t number;
    };
    const Case cases[] = {
        {"call tervane.varlo/vyl startMeasurement \"{\\\"a\\\": 1}\"", Step::Kind::Call, "tervane.varlo/vyl",
         "startMeasurement", Value("{\"a\": 1}"), 0},
        {"  call c m   {\"url\": \"http://x\", \"n\": 2}  ", Step::Kind::Call, "c", "m",
         Value(Map{{"url", "http://x"}, {"n", 2}}), 0},
        {"call c stopMeasurement", Step::Kind::Call, "c", "stopMeasurement", Value(), 0},
        {"listen tervane.varlo/vyl-results/qos", Step::Kind::Listen, "tervane.varlo/vyl-results/qos", "listen", Value(), 0},
        {"cancel s [1]", Step::Kind::Cancel, "s", "cancel", Value(foundation::List{1}), 0},
        {"close", Step::Kind::Close, "", "", Value(), 0},
        {"sleep 250", Step::Kind::Sleep, "", "", Value(), 250},
        {"wait reply", Step::Kind::WaitReply, "", "", Value(), 0},
        {"wait reply 3", Step::Kind::WaitReply, "", "", Value(), 3},
        {"wait event s", Step::Kind::WaitEvent, "s", "", Value(), 1},
        {"wait event s 4", Step::Kind::WaitEvent, "s", "", Value(), 4},
        {"wait end s", Step::Kind::WaitEnd, "s", "", Value(), 0},
        {"wait closed", Step::Kind::WaitClosed, "", "", Value(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Step> step;
        std::string error;
        ASSERT_TRUE(parseStep(c.text, step, error)) << error;
        ASSERT_TRUE(step);
        EXPECT_EQ(step->kind, c.kind);
        EXPECT_EQ(step->channel, c.channel);
        EXPECT_EQ(step->method, c.method);
        EXPECT_EQ(step->arguments, c.arguments);
        EXPECT_EQ(step->number, c.number);
    }
    std::optional<Step> step;
    std::string error;
    ASSERT_TRUE(parseStep("send {\"type\":  \"close\"} ", step, error));
    EXPECT_EQ(step->raw, "{\"type\":  \"close\"}");
    ASSERT_TRUE(parseStep("   # a comment", step, error));
    EXPECT_FALSE(step);
    ASSERT_TRUE(parseStep("", step, error));
    EXPECT_FALSE(step);
}

TEST(DriverScriptTest, RefusesBadStepsWithTheReason) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"call", "call needs a channel"},
        {"call c", "call needs a method"},
        {"call c m {nope", "the arguments are not JSON: invalid JSON near byte 3"},
        {"listen", "listen needs a channel"},
        {"close now", "close takes nothing more"},
        {"send", "send needs a line"},
        {"sleep", "sleep needs a number of milliseconds (0 to 86400000)"},
        {"sleep -1", "sleep needs a number of milliseconds (0 to 86400000)"},
        {"sleep 5s", "sleep needs a number of milliseconds (0 to 86400000)"},
        {"wait", "wait for what: reply, event, end or closed"},
        {"wait reply 0", "wait reply takes an id of 1 or more"},
        {"wait reply 1 2", "wait reply takes nothing more"},
        {"wait event", "wait event needs a channel"},
        {"wait event s 0", "wait event takes a count of 1 or more"},
        {"wait end", "wait end needs a channel"},
        {"jump", "unknown step \"jump\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Step> step;
        std::string error;
        EXPECT_FALSE(parseStep(c.text, step, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(DriverScriptTest, ScriptsNameTheLineOfAnErrorAndWaitsMustFollowTheirCalls) {
    std::vector<Step> steps;
    std::string error;
    ASSERT_TRUE(parseScript("# demo\nlisten s\r\n\ncall c m 1\nwait reply 2\n", "demo.txt", steps, error)) << error;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[1].origin, "demo.txt:4");
    EXPECT_TRUE(checkSteps(steps, error)) << error;

    steps.clear();
    EXPECT_FALSE(parseScript("listen s\nbogus\n", "s.txt", steps, error));
    EXPECT_EQ(error, "s.txt:2: unknown step \"bogus\"");

    steps.clear();
    ASSERT_TRUE(parseScript("wait reply\ncall c m", "a", steps, error));
    EXPECT_FALSE(checkSteps(steps, error));
    EXPECT_EQ(error, "a:1: wait reply comes before that call");
    steps.clear();
    ASSERT_TRUE(parseScript("call c m\nwait reply 2", "b", steps, error));
    EXPECT_FALSE(checkSteps(steps, error));
    EXPECT_EQ(error, "b:2: wait reply 2 comes before that call");
}

}  // namespace
}  // namespace tervane::platform::flutter::driver
