#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform_foundation/JSONSerialization.h"

namespace tervane::platform::foundation {
namespace {

std::string write(const Value& value, JSONWritingOptions options = {}) {
    Error error("", 0);
    auto text = JSONSerialization::dataWithJSONObject(value, options, &error);
    EXPECT_TRUE(text) << error.localizedDescription();
    return text.value_or("<refused>");
}

Value nested(std::size_t depth) {
    Value v = List{};
    for (std::size_t i = 1; i < depth; ++i) v = List{v};
    return v;
}

std::string nestedText(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JSONSerializationTest, WritesCompactTextWithNumbersInTheirOwnForm) {
    struct Case {
        const char* name;
        Value value;
        const char* text;
    };
    const Case cases[] = {
        {"members in insertion order", Map{{"b", 1}, {"a", List{true, Value(), "x"}}}, R"({"b":1,"a":[true,null,"x"]})"},
        {"int64", List{std::int64_t{-9007199254740993}}, "[-9007199254740993]"},
        {"uint64 max", List{std::numeric_limits<std::uint64_t>::max()}, "[18446744073709551615]"},
        {"int64 min", List{std::numeric_limits<std::int64_t>::min()}, "[-9223372036854775808]"},
        {"integral double keeps a fraction", List{1.0}, "[1.0]"},
        {"zero and minus one", List{0.0, -1.0}, "[0.0,-1.0]"},
        {"shortest double", List{0.1}, "[0.1]"},
        {"a sixth as a double", List{1.0 / 6.0}, "[0.16666666666666666]"},
        {"a sixth as a float", List{1.0f / 6.0f}, "[0.16666667]"},
        {"largest exponent", List{1e300}, "[1e+300]"},
        {"smallest subnormal", List{5e-324}, "[5e-324]"},
        {"large double", List{1e21}, "[1e+21]"},
        {"small double", List{1e-7}, "[1e-07]"},
        {"negative zero", List{-0.0}, "[-0.0]"},
        {"float at its own width", List{0.1f}, "[0.1]"},
        {"integral float", List{3.0f}, "[3.0]"},
        {"escapes", List{std::string("q\"b\\n\n\t\x01\x1f/")}, R"(["q\"b\\n\n\t\u0001\u001f/"])"},
        {"UTF-8 unescaped", List{"caf\xc3\xa9 \xf0\x9f\x98\x80"}, "[\"caf\xc3\xa9 \xf0\x9f\x98\x80\"]"},
        {"empty containers", List{List{}, Map{}}, "[[],{}]"},
        {"NUL in a key", Map{{std::string("a\0b", 3), 1}}, R"({"a\u0000b":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write(c.value), c.text);
    }
    EXPECT_EQ(write(Map{{"b", 1}, {"a", 2}, {"B", 3}}, {.sortedKeys = true}), R"({"B":3,"a":2,"b":1})");
    EXPECT_EQ(write(Value("x"), {.fragmentsAllowed = true}), R"("x")");
    EXPECT_EQ(write(Value(), {.fragmentsAllowed = true}), "null");
}

TEST(JSONSerializationTest, RefusesWhatHasNoJsonForm) {
    struct Case {
        const char* name;
        Value value;
        const char* reason;
    };
    const Case cases[] = {
        {"NaN", List{std::numeric_limits<double>::quiet_NaN()}, "a number is not finite (JSON has no NaN or infinity)"},
        {"infinite float in a map", Map{{"x", std::numeric_limits<float>::infinity()}},
         "a number is not finite (JSON has no NaN or infinity)"},
        {"invalid UTF-8 value", List{std::string("caf\xe9")}, "a string is not valid UTF-8"},
        {"invalid UTF-8 key", Map{{std::string("k\xff"), 1}}, "a string is not valid UTF-8"},
        {"fragment", Value(1), "the top-level value is not a list or a map"},
        {"too deep", nested(513), "nesting is deeper than 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error error("", 0);
        EXPECT_FALSE(JSONSerialization::dataWithJSONObject(c.value, {}, &error));
        EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(error.code(), 3840);
        EXPECT_EQ(error.localizedDescription(), c.reason);
        EXPECT_FALSE(JSONSerialization::isValidJSONObject(c.value));
    }
    EXPECT_TRUE(JSONSerialization::isValidJSONObject(nested(512)));
    EXPECT_TRUE(JSONSerialization::isValidJSONObject(Map{}));
    EXPECT_FALSE(JSONSerialization::dataWithJSONObject(List{std::numeric_limits<double>::quiet_NaN()}))
        << "no error out-parameter is fine";
}

TEST(JSONSerializationTest, ReadsIntegersAtTheNarrowestWidthAndDecimalsAsDoubles) {
    struct Case {
        const char* name;
        const char* text;
        Value value;
    };
    const Case cases[] = {
        {"int32", "[1,-1,2147483647,-2147483648]", List{1, -1, 2147483647, std::int32_t{-2147483647 - 1}}},
        {"int64 above int32", "[2147483648]", List{std::int64_t{2147483648}}},
        {"int64 below int32", "[-2147483649]", List{std::int64_t{-2147483649}}},
        {"int64 max", "[9223372036854775807]", List{std::numeric_limits<std::int64_t>::max()}},
        {"int64 min", "[-9223372036854775808]", List{std::numeric_limits<std::int64_t>::min()}},
        {"uint64 above int64", "[9223372036854775808]", List{std::uint64_t{9223372036854775808u}}},
        {"uint64 max", "[18446744073709551615]", List{std::numeric_limits<std::uint64_t>::max()}},
        {"fraction", "[1.0,0.5]", List{1.0, 0.5}},
        {"exponent", "[1e2,1E-2]", List{100.0, 0.01}},
        {"negative zero integer", "[-0]", List{0}},
        {"object order", R"({"b":1,"a":{"d":null,"c":[]}})", Map{{"b", 1}, {"a", Map{{"d", Value()}, {"c", List{}}}}}},
        {"escapes", R"(["\u00e9\ud83d\ude00\n\"\/"])", List{"\xc3\xa9\xf0\x9f\x98\x80\n\"/"}},
        {"whitespace around", " \t\r\n[true] \n", List{true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error error("", 0);
        const auto value = JSONSerialization::JSONObjectWithData(c.text, {}, &error);
        ASSERT_TRUE(value) << error.localizedDescription();
        EXPECT_EQ(*value, c.value);
    }
}

TEST(JSONSerializationTest, RefusesMalformedOrUnrepresentableText) {
    struct Case {
        const char* name;
        std::string text;
        const char* reason;  // how the description begins; nullptr: only that it is refused
    };
    const Case cases[] = {
        {"integer beyond 64 bits", "[18446744073709551616]", "an integer does not fit in 64 bits"},
        {"negative integer beyond 64 bits", "[-9223372036854775809]", "an integer does not fit in 64 bits"},
        {"double overflow", "[1e400]", nullptr},
        {"repeated member", R"({"a":1,"a":2})", "a member name is repeated in one object"},
        {"repeated member deeper", R"([{"x":{"a":1,"b":2,"a":3}}])", "a member name is repeated in one object"},
        {"too deep", nestedText(513), "nesting is deeper than 512"},
        {"fragment", "1", "the top-level value is not a list or a map"},
        {"trailing text", "[1] x", "invalid JSON near byte "},
        {"trailing comma", "[1,]", nullptr},
        {"empty", "", nullptr},
        {"invalid UTF-8", "[\"caf\xe9\"]", nullptr},
        {"lone surrogate", R"(["\ud800"])", nullptr},
        {"raw control character", "[\"a\x01\"]", nullptr},
        {"NaN literal", "[NaN]", nullptr},
        {"comment", "[1] // no", nullptr},
        {"single quotes", "['a']", nullptr},
        {"leading zero", "[01]", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error error("", 0);
        EXPECT_FALSE(JSONSerialization::JSONObjectWithData(c.text, {}, &error));
        EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
        if (c.reason) {
            EXPECT_EQ(error.localizedDescription().rfind(c.reason, 0), 0u) << error.localizedDescription();
        } else {
            EXPECT_FALSE(error.localizedDescription().empty());
        }
    }
    EXPECT_TRUE(JSONSerialization::JSONObjectWithData(nestedText(512)));
    EXPECT_EQ(JSONSerialization::JSONObjectWithData("\"x\"", {.fragmentsAllowed = true}), Value("x"));
    EXPECT_EQ(JSONSerialization::JSONObjectWithData("[[1]]", {.maxDepth = 1}), std::nullopt);
}

TEST(JSONSerializationTest, EveryFiniteDoubleReadsBackBitForBit) {
    const double samples[] = {1.0 / 3.0, 2.0 / 3.0, 0.1 + 0.2, DBL_MIN, DBL_TRUE_MIN, DBL_MAX, -DBL_MAX,
                              123456789012345678.0, 9007199254740993.0, 5e-324, 1e23, 4.35, -0.0};
    for (const double d : samples) {
        SCOPED_TRACE(d);
        const std::string text = write(List{d});
        const auto back = JSONSerialization::JSONObjectWithData(text);
        ASSERT_TRUE(back);
        const Value& item = back->list()->front();
        ASSERT_EQ(item.kind(), Value::Kind::Double) << text;
        const double read = item.doubleValue();
        EXPECT_EQ(std::memcmp(&read, &d, sizeof d), 0) << text;
    }
    // A float's text reads back as the double nearest to that text, which is
    // the same float again.
    for (const float f : {0.1f, 1.0f / 3.0f, FLT_MAX, FLT_TRUE_MIN, 16777217.0f}) {
        const auto back = JSONSerialization::JSONObjectWithData(write(List{f}));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->list()->front().floatValue(), f);
    }
}

}  // namespace
}  // namespace tervane::platform::foundation
