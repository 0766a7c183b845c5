#include <gtest/gtest.h>

#include <limits>

#include "platform_flutter/ChannelLines.h"
#include "platform_flutter/FlutterStandardMethodCodec.h"

namespace tervane::platform::flutter {
namespace {

using foundation::List;
using foundation::Map;

const auto& codec() {
    return FlutterStandardMethodCodec::sharedInstance();
}

TEST(CodecTest, MethodCallsAndEnvelopesAsJson) {
    const FlutterMethodCall call{"startMeasurement", Value("{\"a\": 1}")};
    const auto encoded = codec().encodeMethodCall(call);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, R"({"method":"startMeasurement","args":"{\"a\": 1}"})");
    EXPECT_EQ(codec().decodeMethodCall(*encoded), call);
    EXPECT_EQ(codec().decodeMethodCall(R"({"method":"stop"})"), (FlutterMethodCall{"stop", Value()}));

    EXPECT_EQ(codec().encodeSuccessEnvelope(Map{{"uuid", "u"}}), R"([{"uuid":"u"}])");
    EXPECT_EQ(codec().encodeErrorEnvelope(FlutterError::errorWithCode("123", "no arguments provided")),
              R"(["123","no arguments provided",null])");
    EXPECT_EQ(codec().encodeErrorEnvelope(FlutterError::errorWithCode("x", String(), List{1})), R"(["x",null,[1]])");

    EXPECT_EQ(codec().decodeEnvelope("[true]"), FlutterEnvelope(Value(true)));
    EXPECT_EQ(codec().decodeEnvelope(R"(["c",null,{"d":2}])"),
              FlutterEnvelope(FlutterError::errorWithCode("c", String(), Map{{"d", 2}})));
    EXPECT_EQ(codec().decodeEnvelope(R"(["c","m",null])"), FlutterEnvelope(FlutterError::errorWithCode("c", "m")));
}

TEST(CodecTest, WhatHasNoJsonFormIsRefusedOrStoodInFor) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::string reason;
    EXPECT_FALSE(codec().encodeSuccessEnvelope(List{nan}, &reason));
    EXPECT_EQ(reason, "a number is not finite (JSON has no NaN or infinity)");
    EXPECT_FALSE(codec().encodeMethodCall({"m", std::string("\xff")}, &reason));
    EXPECT_EQ(reason, "a string is not valid UTF-8");
    EXPECT_EQ(codec().encodeErrorEnvelope(FlutterError::errorWithCode("c", "m", nan)),
              R"x(["encoding_error","an error reply has no JSON form: a number is not finite (JSON has no NaN or infinity)",null])x");

    for (const char* bad : {"[]", "[1,2]", "[1,2,3]", R"(["c",3,null])", "{}", "nope", R"({"args":1})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(codec().decodeEnvelope(bad));
        EXPECT_FALSE(codec().decodeMethodCall(bad));
    }
}

TEST(ChannelLinesTest, ReadsEveryKindOfIncomingLine) {
    struct Case {
        const char* name;
        const char* text;
        InLine line;
    };
    const Case cases[] = {
        {"call", R"({"type":"call","channel":"tervane.varlo/vyl","method":"startMeasurement","arguments":"{}","id":7})",
         {InLine::Type::Call, "tervane.varlo/vyl", "startMeasurement", Value("{}"), Value(7)}},
        {"call with a string id and no arguments", R"({"type":"call","channel":"c","method":"m","id":"a-1"})",
         {InLine::Type::Call, "c", "m", Value(), Value("a-1")}},
        {"call with a map", R"({"id":1,"arguments":{"url":"u","n":2.5},"method":"m","channel":"c","type":"call"})",
         {InLine::Type::Call, "c", "m", Value(Map{{"url", "u"}, {"n", 2.5}}), Value(1)}},
        {"listen", R"({"type":"listen","channel":"c/stream"})", {InLine::Type::Listen, "c/stream", "listen", Value(), Value()}},
        {"listen with arguments and id", R"({"type":"listen","channel":"s","arguments":[1],"id":9})",
         {InLine::Type::Listen, "s", "listen", Value(List{1}), Value(9)}},
        {"cancel with a null id", R"({"type":"cancel","channel":"s","id":null})", {InLine::Type::Cancel, "s", "cancel", Value(), Value()}},
        {"close", R"({"type":"close"})", {InLine::Type::Close, "", "", Value(), Value()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseInLine(c.text);
        ASSERT_TRUE(std::holds_alternative<InLine>(parsed)) << std::get<LineRefusal>(parsed).message;
        const InLine& line = std::get<InLine>(parsed);
        EXPECT_EQ(line.type, c.line.type);
        EXPECT_EQ(line.channel, c.line.channel);
        EXPECT_EQ(line.method, c.line.method);
        EXPECT_EQ(line.arguments, c.line.arguments);
        EXPECT_EQ(line.id, c.line.id);

        // What the driver writes reads back the same.
        auto text = formatInLine(line);
        ASSERT_TRUE(text);
        auto again = parseInLine(*text);
        ASSERT_TRUE(std::holds_alternative<InLine>(again)) << *text;
        EXPECT_EQ(std::get<InLine>(again).arguments, line.arguments);
        EXPECT_EQ(std::get<InLine>(again).id, line.id);
    }
}

TEST(ChannelLinesTest, RefusesLinesWithTheReasonAndWhatCouldBeRead) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;
        Value id;
        std::optional<std::string> channel;
    };
    const Case cases[] = {
        {"not JSON", "call vyl", "not JSON: invalid JSON near byte 1", Value(), std::nullopt},
        {"not an object", "[1]", "a line is a JSON object", Value(), std::nullopt},
        {"a string", "\"x\"", "a line is a JSON object", Value(), std::nullopt},
        {"no type", R"({"channel":"c","id":3})", "a line needs a \"type\" string", Value(3), "c"},
        {"unknown type", R"({"type":"reply","id":"r"})", "unknown line type \"reply\"", Value("r"), std::nullopt},
        {"call without id", R"({"type":"call","channel":"c","method":"m"})",
         "a call line needs an \"id\" (an integer or a string)", Value(), "c"},
        {"call with a list id", R"({"type":"call","channel":"c","method":"m","id":[1]})",
         "\"id\" is an integer or a string", Value(), "c"},
        {"call with a double id", R"({"type":"call","channel":"c","method":"m","id":1.5})",
         "\"id\" is an integer or a string", Value(), "c"},
        {"call without method", R"({"type":"call","channel":"c","id":1})", "a call line needs a non-empty \"method\" string",
         Value(1), "c"},
        {"call with empty channel", R"({"type":"call","channel":"","method":"m","id":1})",
         "a call line needs a non-empty \"channel\" string", Value(1), ""},
        {"listen without channel", R"({"type":"listen"})", "a listen line needs a non-empty \"channel\" string", Value(),
         std::nullopt},
        {"unknown member", R"({"type":"call","channel":"c","method":"m","id":1,"args":{}})",
         "a call line has no member \"args\"", Value(1), "c"},
        {"method on a listen line", R"({"type":"listen","channel":"c","method":"m"})",
         "a listen line has no member \"method\"", Value(), "c"},
        {"close with more", R"({"type":"close","channel":"c"})", "a close line has no member \"channel\"", Value(), "c"},
        {"long member name is cut", R"({"type":"close",")" + std::string(60, 'x') + R"(":1})",
         "a close line has no member \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\"", Value(), std::nullopt},
        {"repeated member", R"({"type":"call","type":"close"})", "not JSON: a member name is repeated in one object",
         Value(), std::nullopt},
        {"invalid UTF-8", "{\"type\":\"call\",\"channel\":\"c\xff\"}", "not JSON: invalid JSON near byte 28", Value(),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseInLine(c.text);
        ASSERT_TRUE(std::holds_alternative<LineRefusal>(parsed));
        const auto& refusal = std::get<LineRefusal>(parsed);
        EXPECT_EQ(refusal.message, c.message);
        EXPECT_EQ(refusal.id, c.id);
        EXPECT_EQ(refusal.channel, c.channel);
    }
}

TEST(ChannelLinesTest, WritesOutgoingLinesWithTheirMembersInAFixedOrder) {
    struct Case {
        const char* name;
        OutLine line;
        const char* text;
    };
    const Case cases[] = {
        {"reply", OutLine::reply("tervane.varlo/vyl", Value(7), "{\"uuid\": \"u\"}"),
         R"({"type":"reply","channel":"tervane.varlo/vyl","id":7,"result":"{\"uuid\": \"u\"}"})"},
        {"reply with a value", OutLine::reply("c", Value("x"), Map{{"b", true}, {"a", 1.0}}),
         R"({"type":"reply","channel":"c","id":"x","result":{"b":true,"a":1.0}})"},
        {"error", OutLine::error("c", Value(1), "123456", String::fromStdString("could not execute/submit measurement/-result")),
         R"({"type":"error","channel":"c","id":1,"code":"123456","message":"could not execute/submit measurement/-result","details":null})"},
        {"refusal", OutLine::error(std::nullopt, Value(), "invalid_line", String::fromStdString("a line is a JSON object")),
         R"({"type":"error","channel":null,"id":null,"code":"invalid_line","message":"a line is a JSON object","details":null})"},
        {"not implemented", OutLine::notImplemented("c", Value(2)), R"({"type":"not-implemented","channel":"c","id":2})"},
        {"event", OutLine::event("c/s", "{\"type\": \"CPU_RAM_MESSAGE\"}"),
         R"({"type":"event","channel":"c/s","value":"{\"type\": \"CPU_RAM_MESSAGE\"}"})"},
        {"event error", OutLine::eventError("c/s", "e", String(), List{1}),
         R"({"type":"event-error","channel":"c/s","code":"e","message":null,"details":[1]})"},
        {"end of stream", OutLine::endOfStream("c/s"), R"({"type":"end-of-stream","channel":"c/s"})"},
        {"a value with no JSON form", OutLine::reply("c", Value(3), List{std::numeric_limits<double>::infinity()}),
         R"x({"type":"error","channel":"c","id":3,"code":"encoding_error","message":"the reply line has no JSON form: a number is not finite (JSON has no NaN or infinity)","details":null})x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = formatOutLine(c.line);
        EXPECT_EQ(text, c.text);
        if (std::string_view(c.name) != "a value with no JSON form") {
            EXPECT_EQ(parseOutLine(text), c.line);
        }
    }
}

}  // namespace
}  // namespace tervane::platform::flutter
