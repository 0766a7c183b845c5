#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform_foundation/String.h"
#include "platform_foundation/Value.h"

namespace tervane::platform::foundation {
namespace {

using Kind = Value::Kind;

static_assert(std::is_constructible_v<Value, const char*>);
static_assert(!std::is_constructible_v<Value, const Value*>, "a pointer must not turn into a bool");
static_assert(!std::is_constructible_v<Value, int*>);

TEST(ValueTest, NumbersKeepTheKindNSNumberWouldGiveThem) {
    struct Case {
        const char* name;
        Value value;
        Kind kind;
    };
    const Case cases[] = {
        {"bool", Value(true), Kind::Bool},
        {"int8", Value(std::int8_t{-5}), Kind::Int32},
        {"uint8", Value(std::uint8_t{200}), Kind::Int32},
        {"int16", Value(std::int16_t{-300}), Kind::Int32},
        {"uint16", Value(std::uint16_t{65535}), Kind::Int32},
        {"int32", Value(std::int32_t{-7}), Kind::Int32},
        {"uint32 keeps its top bit", Value(std::uint32_t{4000000000u}), Kind::Int64},
        {"int64", Value(std::int64_t{1} << 40), Kind::Int64},
        {"long long", Value(-1LL), Kind::Int64},
        {"uint64", Value(std::uint64_t{5}), Kind::UInt64},
        {"float", Value(0.25f), Kind::Float},
        {"double", Value(0.25), Kind::Double},
        {"C string", Value("text"), Kind::String},
        {"null C string", Value(static_cast<const char*>(nullptr)), Kind::Null},
        {"nil String", Value(String()), Kind::Null},
        {"String", Value(String::stringWithUTF8String("x")), Kind::String},
        {"default", Value(), Kind::Null},
        {"list", Value(List{1, 2}), Kind::List},
        {"map", Value(Map{{"a", 1}}), Kind::Map},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.kind(), c.kind) << kindName(c.value.kind());
    }
    EXPECT_EQ(Value(std::uint32_t{4000000000u}).integer(), 4000000000);
}

TEST(ValueTest, ExactReadsAnswerOnlyForTheirKinds) {
    const Value big(std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(big.integer());
    EXPECT_EQ(big.unsignedInteger(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(Value(-1).unsignedInteger());
    EXPECT_EQ(Value(std::int64_t{-1}).integer(), -1);
    EXPECT_FALSE(Value(true).number()) << "a bool is not a number for exact reads";
    EXPECT_FALSE(Value(true).integer());
    EXPECT_FALSE(Value(1).boolean());
    EXPECT_FALSE(Value(1.0).integer()) << "a double is not an integer, whatever its value";
    EXPECT_EQ(Value(0.5f).number(), 0.5);
    EXPECT_EQ(Value(3).number(), 3.0);
    EXPECT_EQ(Value("3").string()->size(), 1u);
    EXPECT_EQ(Value(3).string(), nullptr);
    EXPECT_EQ(Value(3).map(), nullptr);
    EXPECT_EQ(Value(3).list(), nullptr);
    EXPECT_TRUE(Value(3).isInteger());
    EXPECT_TRUE(Value(3.0f).isNumber());
    EXPECT_FALSE(Value(3.0f).isInteger());
    EXPECT_FALSE(Value(false).isNumber());
}

TEST(ValueTest, NSNumberConversionsSaturateInsteadOfBeingUndefined) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Value value;
        std::int32_t asInt;
        std::int64_t asLongLong;
        std::uint64_t asUnsigned;
        double asDouble;
        bool asBool;
    };
    const Case cases[] = {
        {"true", Value(true), 1, 1, 1, 1.0, true},
        {"int32", Value(-7), -7, -7, static_cast<std::uint64_t>(-7), -7.0, true},
        {"int64 beyond 32 bits keeps the low bits", Value(std::int64_t{(1LL << 32) + 5}), 5, (1LL << 32) + 5,
         (1ULL << 32) + 5, 4294967301.0, true},
        {"uint64 max", Value(std::numeric_limits<std::uint64_t>::max()), -1, -1,
         std::numeric_limits<std::uint64_t>::max(), 18446744073709551616.0, true},
        {"double fraction", Value(2.75), 2, 2, 2, 2.75, true},
        {"negative double to unsigned", Value(-2.75), -2, -2, 0, -2.75, true},
        {"huge double", Value(1e300), std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 1e300, true},
        {"tiny double", Value(-1e300), std::numeric_limits<std::int32_t>::min(),
         std::numeric_limits<std::int64_t>::min(), 0, -1e300, true},
        {"NaN", Value(nan), 0, 0, 0, nan, true},
        {"float", Value(1.5f), 1, 1, 1, 1.5, true},
        {"zero", Value(0.0), 0, 0, 0, 0.0, false},
        {"string", Value("12"), 0, 0, 0, 0.0, false},
        {"null", Value(), 0, 0, 0, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.intValue(), c.asInt);
        EXPECT_EQ(c.value.longLongValue(), c.asLongLong);
        EXPECT_EQ(c.value.unsignedLongLongValue(), c.asUnsigned);
        if (std::isnan(c.asDouble)) {
            EXPECT_TRUE(std::isnan(c.value.doubleValue()));
        } else {
            EXPECT_EQ(c.value.doubleValue(), c.asDouble);
        }
        EXPECT_EQ(c.value.boolValue(), c.asBool);
    }
}

TEST(ValueTest, MapKeepsInsertionOrderAndReplacesInPlace) {
    Map map{{"b", 1}, {"a", 2}, {"b", 3}};
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*map.find("b"), Value(3));
    map.set("c", "x");
    map.set("a", List{});
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(map.find("a")->isList());
    EXPECT_EQ(map.find("missing"), nullptr);
    EXPECT_TRUE(map.erase("b"));
    EXPECT_FALSE(map.erase("b"));
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.contains("c"));

    Value value(map);
    value.map()->find("c")->string()->append("y");
    EXPECT_EQ(*value.map()->find("c"), Value("xy"));
    EXPECT_EQ(*map.find("c"), Value("x")) << "copies are deep";
}

TEST(ValueTest, EqualityIsExactInKindValueAndOrder) {
    EXPECT_EQ(Value(1), Value(1));
    EXPECT_NE(Value(1), Value(std::int64_t{1}));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(0.5f), Value(0.5));
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value(std::numeric_limits<double>::quiet_NaN()), Value(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"a", 1}, {"b", 2}}));
    EXPECT_NE(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));
    EXPECT_EQ(Value(List{1, "x", Value()}), Value(List{1, "x", Value()}));
    EXPECT_NE(Value(List{1}), Value(List{1, 1}));
    EXPECT_EQ(Value(), Value(nullptr));
}

TEST(ValueTest, DebugTextNeverFails) {
    const Value value(Map{{"n", std::numeric_limits<double>::quiet_NaN()},
                          {"i", -std::numeric_limits<double>::infinity()},
                          {"s", std::string("a\xff\"")},
                          {"l", List{1, 2.5, true, Value()}}});
    EXPECT_EQ(value.debugText(), R"({"n":NaN,"i":-Infinity,"s":"a\xff\"","l":[1,2.5,true,null]})");
}

}  // namespace
}  // namespace tervane::platform::foundation
