#include <gtest/gtest.h>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "helper/BoostJsonHelper.h"
#include "platform_text/Utf8.h"

// Records that exercise every member rule of the mapping. They live in the
// library's namespace because that is where argument-dependent lookup finds
// the enumeration conversions.
namespace tervane::measurement_library {

enum class MappingProbeColour { RED, GREEN, BLUE };
BOOST_DESCRIBE_ENUM(MappingProbeColour, RED, GREEN, BLUE)

struct MappingProbeInner {
    int number = 7;
    std::string text = "inner";
};
BOOST_DESCRIBE_STRUCT(MappingProbeInner, (), (number, text))

MappingProbeInner tag_invoke(boost::json::value_to_tag<MappingProbeInner>, const boost::json::value& value) {
    return readDescribed<MappingProbeInner>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const MappingProbeInner& inner) {
    writeDescribed(value, inner);
}

struct MappingProbeShape {
    virtual ~MappingProbeShape() = default;
    std::string kind;
    int size = 0;
};
BOOST_DESCRIBE_STRUCT(MappingProbeShape, (), (kind, size))

// A dispatcher in miniature: only the type name "box" is known.
std::unique_ptr<MappingProbeShape> tag_invoke(boost::json::value_to_tag<std::unique_ptr<MappingProbeShape>>,
                                              const boost::json::value& value) {
    const auto kind = BoostJsonHelper::readDeserializeType(value, "kind");
    if (!kind || *kind != "box") {
        return nullptr;
    }
    return readDescribedUnique<MappingProbeShape>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const MappingProbeShape& shape) {
    writeDescribed(value, shape);
}

// Described, with no conversion of its own.
struct MappingProbePlain {
    int number = 3;
    std::string text = "plain";
    std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(MappingProbePlain, (), (number, text, note))

struct MappingProbeRecord {
    std::string text = "default";
    bool flag = true;
    int i32 = -1;
    long i64 = -2;
    double real = 0.5;
    float single = 0.25F;
    unsigned short u16 = 16;
    unsigned int u32 = 32;
    unsigned long long u64 = 64;
    std::set<std::string> names;
    // Preset, to show that an absent key empties an optional.
    std::optional<std::string> maybeText = "preset";
    std::optional<int> maybeInt = 5;
    std::optional<double> maybeReal = 1.0;
    std::optional<unsigned long long> maybeU64 = 9;
    MappingProbeInner inner;
    std::vector<MappingProbeInner> inners;
    std::map<std::string, MappingProbeInner> innerMap;
    MappingProbeColour colour = MappingProbeColour::GREEN;
    std::optional<MappingProbeColour> maybeColour = MappingProbeColour::RED;
    std::unique_ptr<MappingProbeShape> owned = std::make_unique<MappingProbeShape>();
};
BOOST_DESCRIBE_STRUCT(MappingProbeRecord, (),
                      (text, flag, i32, i64, real, single, u16, u32, u64, names, maybeText, maybeInt, maybeReal,
                       maybeU64, inner, inners, innerMap, colour, maybeColour, owned))

MappingProbeRecord tag_invoke(boost::json::value_to_tag<MappingProbeRecord>, const boost::json::value& value) {
    return readDescribed<MappingProbeRecord>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const MappingProbeRecord& record) {
    writeDescribed(value, record);
}

}  // namespace tervane::measurement_library

namespace tervane::measurement_library {
namespace {

using Record = MappingProbeRecord;
using Colour = MappingProbeColour;

std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(int depth) {
    std::string text;
    for (int level = 0; level < depth; ++level) {
        text += "{\"a\":";
    }
    return text + "1" + std::string(depth, '}');
}

// --------------------------------------------------------------------------
// Parsing

struct ParseCase {
    const char* name;
    std::string text;
    bool parses;
};

TEST(BoostJsonHelperParse, AcceptsTheExtensionsAndRejectsWhatIsNotJson) {
    const std::vector<ParseCase> cases = {
        {"line comment", "{\"a\": 1} // trailing note", true},
        {"block comment", "/* head */ [1, /* inner */ 2]", true},
        {"trailing comma in array", "[1, 2,]", true},
        {"trailing comma in object", "{\"a\": 1,}", true},
        {"32 levels", nested(32), true},
        {"33 levels", nested(33), false},
        {"objects 32 levels deep", nestedObjects(32), true},
        {"objects 33 levels deep", nestedObjects(33), false},
        {"invalid UTF-8 in a string", "[\"\xff\xfe\"]", false},
        {"invalid UTF-8 in a key", "{\"\xc3\": 1}", false},
        {"overlong UTF-8", "[\"\xc0\xaf\"]", false},
        {"NaN literal", "[NaN]", false},
        {"Infinity literal", "{\"a\": Infinity}", false},
        {"negative Infinity literal", "-Infinity", false},
        {"empty text", "", false},
        {"unterminated object", "{\"a\": 1", false},
        {"unterminated string", "\"abc", false},
        {"garbage after the value", "{} x", false},
        {"single quotes", "{'a': 1}", false},
        {"lone comma", "[,]", false},
        {"unterminated comment", "[1] /* never closed", false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.parses) {
            EXPECT_NO_THROW(BoostJsonHelper::parse(c.text));
        } else {
            EXPECT_THROW(BoostJsonHelper::parse(c.text), boost::system::system_error);
        }
    }
}

TEST(BoostJsonHelperParse, MalformedTextReachesTheCallerAsTheLibraryError) {
    for (const char* text : {"{", "[1,,2]", "{\"text\": }", "nul", "\x01"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(BoostJsonHelper::parseToStruct<Record>(text), boost::system::system_error);
    }
    // Well-formed, but not the object a record needs.
    for (const char* text : {"[]", "null", "\"text\"", "5"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(BoostJsonHelper::parseToStruct<Record>(text), boost::system::system_error);
    }
}

TEST(BoostJsonHelperPrint, WritesDescribedRecordsByTheMappingRules) {
    // Also without a writer of the record's own: the empty optional stays out.
    MappingProbePlain plain;
    EXPECT_EQ(BoostJsonHelper::print(plain), R"({"number":3,"text":"plain"})");
    plain.note = "n";
    EXPECT_EQ(BoostJsonHelper::print(plain), R"({"number":3,"text":"plain","note":"n"})");
}

TEST(BoostJsonHelperParse, ParseToStructReadsDescribedRecordsByTheMappingRules) {
    // Absent members keep their defaults, also without a conversion of the record's own.
    const MappingProbePlain plain = BoostJsonHelper::parseToStruct<MappingProbePlain>(R"({"text": "t"})");
    EXPECT_EQ(plain.number, 3);
    EXPECT_EQ(plain.text, "t");

    const auto owned = BoostJsonHelper::parseToStruct<std::unique_ptr<MappingProbePlain>>(R"({"number": 5})");
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(owned->number, 5);
    EXPECT_EQ(owned->text, "plain");

    // Unknown type names are a dispatcher's null, not an error.
    EXPECT_EQ(BoostJsonHelper::parseToStruct<std::unique_ptr<MappingProbeShape>>(R"({"kind": "ball"})"), nullptr);

    for (const char* text : {"[]", "null", R"({"number": "5"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(BoostJsonHelper::parseToStruct<MappingProbePlain>(text), boost::system::system_error);
        EXPECT_THROW(BoostJsonHelper::parseToStruct<std::unique_ptr<MappingProbePlain>>(text),
                     boost::system::system_error);
    }
}

// --------------------------------------------------------------------------
// Printing

struct PrintCase {
    const char* name;
    boost::json::value value;
    std::string expected;
};

TEST(BoostJsonHelperPrint, WritesNonFiniteNumbersAsValidJson) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<PrintCase> cases = {
        {"NaN alone", boost::json::value(nan), "null"},
        {"infinity alone", boost::json::value(inf), "1e99999"},
        {"negative infinity alone", boost::json::value(-inf), "-1e99999"},
        {"in an array, beside a string that reads NaN",
         boost::json::array{1.5, nan, "NaN", -inf},
         "[1.5E0,null,\"NaN\",-1e99999]"},
        {"nested in objects, with keys that need escaping",
         boost::json::object{{"a\"b", inf}, {"n", boost::json::object{{"x\n", -inf}, {"k", 0}}}},
         "{\"a\\\"b\":1e99999,\"n\":{\"x\\n\":-1e99999,\"k\":0}}"},
        {"finite numbers as the serialiser writes them",
         boost::json::object{{"d", 0.1}, {"i", -3}, {"u", 18446744073709551615ULL}, {"b", true}, {"z", nullptr}},
         "{\"d\":1E-1,\"i\":-3,\"u\":18446744073709551615,\"b\":true,\"z\":null}"},
    };
    for (const PrintCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = BoostJsonHelper::serialize(c.value);
        EXPECT_EQ(text, c.expected);
        EXPECT_NO_THROW(BoostJsonHelper::parse(text)) << "not valid JSON: " << text;
    }
}

// Text from outside (a command's raw output) need not be UTF-8; the document
// written must still parse, with the bad bytes replaced and the rest kept.
TEST(BoostJsonHelperPrint, BytesThatAreNoUtf8BecomeReplacementCharacters) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"bytes FF FE", "a\xFF\xFE" "b", "a" + replacement + replacement + "b"},
        {"valid text is kept", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"overlong slash", "\xC0\xAF", replacement + replacement},
        {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
        {"above U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
        {"cut-off sequence at the end", "x\xE2\x82", "x" + replacement + replacement},
        {"lone continuation byte", "\x80", replacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::text::withReplacementCharacters(c.text), c.written);
        EXPECT_EQ(platform::text::isValidUtf8(c.text), c.text == c.written);
        boost::json::object document;
        document["output"] = c.text;
        document[c.text] = boost::json::array{c.text, std::numeric_limits<double>::quiet_NaN()};
        const std::string text = BoostJsonHelper::serialize(document);
        const boost::json::value parsed = BoostJsonHelper::parse(text);
        EXPECT_EQ(parsed.at("output").as_string(), c.written);
        EXPECT_EQ(parsed.at(c.written).as_array().at(0).as_string(), c.written);
        EXPECT_TRUE(parsed.at(c.written).as_array().at(1).is_null());
    }
}

TEST(BoostJsonHelperPrint, InfinitiesReadBackAsInfinities) {
    const double inf = std::numeric_limits<double>::infinity();
    const boost::json::value back = BoostJsonHelper::parse(BoostJsonHelper::serialize(boost::json::array{inf, -inf}));
    ASSERT_TRUE(back.is_array());
    EXPECT_EQ(back.get_array()[0].as_double(), inf);
    EXPECT_EQ(back.get_array()[1].as_double(), -inf);
}

TEST(BoostJsonHelperPrint, PrintGoesThroughTheSameWriter) {
    Record record;
    record.real = std::numeric_limits<double>::quiet_NaN();
    record.single = std::numeric_limits<float>::infinity();
    const std::string text = BoostJsonHelper::print(record);
    EXPECT_NE(text.find("\"real\":null,\"single\":1e99999,"), std::string::npos) << text;
    EXPECT_NO_THROW(BoostJsonHelper::parse(text));
}

// --------------------------------------------------------------------------
// readDeserializeType

struct TypeNameCase {
    const char* name;
    const char* json;
    std::optional<std::string> expected;
};

TEST(BoostJsonHelperReadDeserializeType, GivesTheTextOnlyForAStringMemberOfAnObject) {
    const std::vector<TypeNameCase> cases = {
        {"string member", R"({"deserialize_type": "speed_params"})", "speed_params"},
        {"empty string member", R"({"deserialize_type": ""})", ""},
        {"letter case kept", R"({"deserialize_type": "Speed_Params"})", "Speed_Params"},
        {"member absent", R"({"other": "speed_params"})", std::nullopt},
        {"member null", R"({"deserialize_type": null})", std::nullopt},
        {"member a number", R"({"deserialize_type": 5})", std::nullopt},
        {"member an object", R"({"deserialize_type": {"a": "b"}})", std::nullopt},
        {"member an array", R"({"deserialize_type": ["speed_params"]})", std::nullopt},
        {"value an array", R"(["deserialize_type", "speed_params"])", std::nullopt},
        {"value a string", R"("deserialize_type")", std::nullopt},
        {"value null", "null", std::nullopt},
    };
    for (const TypeNameCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> typeName;
        EXPECT_NO_THROW(typeName = BoostJsonHelper::readDeserializeType(BoostJsonHelper::parse(c.json),
                                                                         "deserialize_type"));
        EXPECT_EQ(typeName, c.expected);
    }
}

// --------------------------------------------------------------------------
// The reader family

enum class Outcome { Reads, ThrowsConversionError, ThrowsEnumeratorError };

struct ExtractCase {
    const char* name;
    const char* json;
    Outcome outcome;
    bool (*holds)(const Record&);
};

constexpr auto reads = Outcome::Reads;
constexpr auto conversionError = Outcome::ThrowsConversionError;

TEST(Extract, AppliesTheRuleOfEachMemberType) {
    const std::vector<ExtractCase> cases = {
        // Absent keys: plain members keep their defaults, optionals and owners empty.
        {"empty object", "{}", reads,
         [](const Record& r) {
             return r.text == "default" && r.flag && r.i32 == -1 && r.i64 == -2 && r.real == 0.5 &&
                    r.single == 0.25F && r.u16 == 16 && r.u32 == 32 && r.u64 == 64 && r.names.empty() &&
                    !r.maybeText && !r.maybeInt && !r.maybeReal && !r.maybeU64 && r.inner.number == 7 &&
                    r.inners.empty() && r.innerMap.empty() && r.colour == Colour::GREEN && !r.maybeColour &&
                    !r.owned;
         }},
        {"unknown keys are ignored", R"({"TEXT": "x", "extra": [1, 2]})", reads,
         [](const Record& r) { return r.text == "default"; }},

        {"text", R"({"text": "x"})", reads, [](const Record& r) { return r.text == "x"; }},
        {"text from a number", R"({"text": 5})", conversionError, nullptr},
        {"text from null", R"({"text": null})", conversionError, nullptr},
        {"text from a boolean", R"({"text": true})", conversionError, nullptr},

        {"bool", R"({"flag": false})", reads, [](const Record& r) { return !r.flag; }},
        {"bool from 0", R"({"flag": 0})", conversionError, nullptr},
        {"bool from a text", R"({"flag": "true"})", conversionError, nullptr},

        {"int", R"({"i32": -2147483648})", reads, [](const Record& r) { return r.i32 == -2147483648; }},
        {"int from an integral double", R"({"i32": 12.0})", reads, [](const Record& r) { return r.i32 == 12; }},
        {"int too large", R"({"i32": 2147483648})", conversionError, nullptr},
        {"int from a fraction", R"({"i32": 1.5})", conversionError, nullptr},
        {"int from a text", R"({"i32": "1"})", conversionError, nullptr},
        {"long", R"({"i64": -9223372036854775808})", reads,
         [](const Record& r) { return r.i64 == std::numeric_limits<long>::min(); }},
        {"long too large", R"({"i64": 9223372036854775808})", conversionError, nullptr},

        {"double from an integer", R"({"real": 3})", reads, [](const Record& r) { return r.real == 3.0; }},
        {"double from a text", R"({"real": "3"})", conversionError, nullptr},
        {"float", R"({"single": 0.1})", reads, [](const Record& r) { return r.single == 0.1F; }},

        {"unsigned short at its maximum", R"({"u16": 65535})", reads, [](const Record& r) { return r.u16 == 65535; }},
        {"unsigned short too large", R"({"u16": 65536})", conversionError, nullptr},
        {"unsigned short negative", R"({"u16": -1})", conversionError, nullptr},
        {"unsigned int at its maximum", R"({"u32": 4294967295})", reads,
         [](const Record& r) { return r.u32 == 4294967295U; }},
        {"unsigned int too large", R"({"u32": 4294967296})", conversionError, nullptr},
        {"unsigned int negative", R"({"u32": -1})", conversionError, nullptr},
        {"unsigned int from 300.0", R"({"u32": 300.0})", reads, [](const Record& r) { return r.u32 == 300; }},
        {"unsigned int from 300.5", R"({"u32": 300.5})", conversionError, nullptr},
        {"unsigned long long at its maximum", R"({"u64": 18446744073709551615})", reads,
         [](const Record& r) { return r.u64 == std::numeric_limits<unsigned long long>::max(); }},
        {"unsigned long long from 1e19", R"({"u64": 1e19})", reads,
         [](const Record& r) { return r.u64 == 10000000000000000000ULL; }},
        {"unsigned long long negative", R"({"u64": -1})", conversionError, nullptr},

        {"set of texts sorted, duplicates collapsed", R"({"names": ["b", "a", "b"]})", reads,
         [](const Record& r) { return r.names == std::set<std::string>{"a", "b"}; }},
        {"set from a text", R"({"names": "a"})", conversionError, nullptr},
        {"set holding a number", R"({"names": ["a", 1]})", conversionError, nullptr},

        {"optional text", R"({"maybeText": "x"})", reads, [](const Record& r) { return r.maybeText == "x"; }},
        {"optional text from null", R"({"maybeText": null})", reads, [](const Record& r) { return !r.maybeText; }},
        {"optional text from a number", R"({"maybeText": 5, "text": "after"})", reads,
         [](const Record& r) { return !r.maybeText && r.text == "after"; }},
        {"optional int from 3.0", R"({"maybeInt": 3.0})", reads, [](const Record& r) { return r.maybeInt == 3; }},
        {"optional int too large", R"({"maybeInt": 2147483648})", reads, [](const Record& r) { return !r.maybeInt; }},
        {"optional int from a text", R"({"maybeInt": "3"})", reads, [](const Record& r) { return !r.maybeInt; }},
        {"optional double from an integer", R"({"maybeReal": 2})", reads,
         [](const Record& r) { return r.maybeReal == 2.0; }},
        {"optional double from a text", R"({"maybeReal": "2"})", reads, [](const Record& r) { return !r.maybeReal; }},
        {"optional unsigned from 1.0", R"({"maybeU64": 1.0})", reads, [](const Record& r) { return r.maybeU64 == 1U; }},
        {"optional unsigned negative", R"({"maybeU64": -1})", reads, [](const Record& r) { return !r.maybeU64; }},

        {"nested record: missing keys take the record's defaults", R"({"inner": {"number": 3}})", reads,
         [](const Record& r) { return r.inner.number == 3 && r.inner.text == "inner"; }},
        {"nested record from a number", R"({"inner": 5})", conversionError, nullptr},
        {"nested record from null", R"({"inner": null})", conversionError, nullptr},
        {"nested record with a bad member", R"({"inner": {"number": "x"}})", conversionError, nullptr},
        {"vector of records", R"({"inners": [{"number": 1}, {}]})", reads,
         [](const Record& r) { return r.inners.size() == 2 && r.inners[0].number == 1 && r.inners[1].number == 7; }},
        {"vector holding a number", R"({"inners": [{}, 5]})", conversionError, nullptr},
        {"vector from an object", R"({"inners": {}})", conversionError, nullptr},
        {"map of records", R"({"innerMap": {"b": {"number": 2}, "a": {}}})", reads,
         [](const Record& r) {
             return r.innerMap.size() == 2 && r.innerMap.at("b").number == 2 && r.innerMap.at("a").number == 7;
         }},
        {"map holding a number", R"({"innerMap": {"a": 5}})", conversionError, nullptr},

        {"enumerator by name", R"({"colour": "BLUE"})", reads, [](const Record& r) { return r.colour == Colour::BLUE; }},
        {"enumerator in lower case", R"({"colour": "blue"})", Outcome::ThrowsEnumeratorError, nullptr},
        {"enumerator with trailing text", R"({"colour": "BLUE "})", Outcome::ThrowsEnumeratorError, nullptr},
        {"enumerator followed by a NUL", R"({"colour": "BLUE\u0000"})", Outcome::ThrowsEnumeratorError, nullptr},
        {"enumerator from a number", R"({"colour": 2})", conversionError, nullptr},
        {"enumerator from null", R"({"colour": null})", conversionError, nullptr},
        {"optional enumerator by name", R"({"maybeColour": "BLUE"})", reads,
         [](const Record& r) { return r.maybeColour == Colour::BLUE; }},
        {"optional enumerator, unknown name", R"({"maybeColour": "blue"})", reads,
         [](const Record& r) { return !r.maybeColour; }},

        {"owned object of a known type", R"({"owned": {"kind": "box", "size": 3}})", reads,
         [](const Record& r) { return r.owned && r.owned->kind == "box" && r.owned->size == 3; }},
        {"owned object of an unknown type", R"({"owned": {"kind": "ball", "size": 3}})", reads,
         [](const Record& r) { return !r.owned; }},
        {"owned object failing inside, the rest still read", R"({"owned": {"kind": "box", "size": "x"}, "text": "after"})",
         reads, [](const Record& r) { return !r.owned && r.text == "after"; }},
        {"owned object from null", R"({"owned": null})", reads, [](const Record& r) { return !r.owned; }},
        {"owned object from a number", R"({"owned": 5})", reads, [](const Record& r) { return !r.owned; }},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::json::value json = BoostJsonHelper::parse(c.json);
        switch (c.outcome) {
            case Outcome::Reads: {
                Record record = boost::json::value_to<Record>(json);
                EXPECT_TRUE(c.holds(record)) << "read back as " << BoostJsonHelper::print(record);
                break;
            }
            case Outcome::ThrowsConversionError:
                EXPECT_THROW(boost::json::value_to<Record>(json), boost::system::system_error);
                break;
            case Outcome::ThrowsEnumeratorError:
                EXPECT_THROW(boost::json::value_to<Record>(json), std::runtime_error);
                break;
        }
    }
}

TEST(Extract, PlainMemberAbsentLeavesTheTargetUntouched) {
    const boost::json::object object = BoostJsonHelper::parse(R"({"other": 1})").as_object();
    std::string text = "kept";
    unsigned int number = 42;
    MappingProbeInner inner{3, "kept"};
    extract(object, "text", text);
    extract(object, "number", number);
    extract(object, "inner", inner);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(number, 42U);
    EXPECT_EQ(inner.number, 3);
    EXPECT_EQ(inner.text, "kept");
}

TEST(Extract, NestedRecordIsReadFreshAndAssignedWhole) {
    // Whatever the target held, the keys the nested object lacks take the
    // record's own defaults.
    const boost::json::object object = BoostJsonHelper::parse(R"({"inner": {"text": "new"}})").as_object();
    MappingProbeInner inner{99, "old"};
    extract(object, "inner", inner);
    EXPECT_EQ(inner.number, 7);
    EXPECT_EQ(inner.text, "new");
}

TEST(StringToEnum, MatchesWholeNamesWithCaseAndNamesTheTypeOtherwise) {
    EXPECT_EQ(string_to_enum<Colour>("RED"), Colour::RED);
    EXPECT_EQ(string_to_enum<Colour>("BLUE"), Colour::BLUE);
    for (const char* name : {"red", "Red", "RE", "REDD", ""}) {
        SCOPED_TRACE(name);
        try {
            string_to_enum<Colour>(name);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Invalid enumerator name '") + name +
                                                     "' for enum type '" + typeid(Colour).name() + "'");
        }
    }
}

// --------------------------------------------------------------------------
// The writer family

TEST(Insert, LeavesOutEmptyOptionalsAndWritesEmptyOwnersAsNull) {
    Record record;
    record.maybeText.reset();
    record.maybeInt.reset();
    record.maybeReal.reset();
    record.maybeU64.reset();
    record.maybeColour.reset();
    record.owned.reset();
    EXPECT_EQ(BoostJsonHelper::print(record),
              R"({"text":"default","flag":true,"i32":-1,"i64":-2,"real":5E-1,"single":2.5E-1,"u16":16,"u32":32,)"
              R"("u64":64,"names":[],"inner":{"number":7,"text":"inner"},"inners":[],"innerMap":{},)"
              R"("colour":"GREEN","owned":null})");
}

TEST(Insert, WritesEveryMemberThatHoldsAValueInDescriptorOrder) {
    Record record;
    record.names = {"z", "a"};
    record.inners = {MappingProbeInner{1, "one"}};
    record.innerMap = {{"b", MappingProbeInner{2, "two"}}, {"a", MappingProbeInner{}}};
    record.owned->kind = "box";
    EXPECT_EQ(BoostJsonHelper::print(record),
              R"({"text":"default","flag":true,"i32":-1,"i64":-2,"real":5E-1,"single":2.5E-1,"u16":16,"u32":32,)"
              R"("u64":64,"names":["a","z"],"maybeText":"preset","maybeInt":5,"maybeReal":1E0,"maybeU64":9,)"
              R"("inner":{"number":7,"text":"inner"},"inners":[{"number":1,"text":"one"}],)"
              R"("innerMap":{"a":{"number":7,"text":"inner"},"b":{"number":2,"text":"two"}},)"
              R"("colour":"GREEN","maybeColour":"RED","owned":{"kind":"box","size":0}})");
}

TEST(Insert, EnumeratorsTravelByNameAndUnnamedValuesAsTheirPlaceholder) {
    Record record;
    record.colour = static_cast<Colour>(42);
    record.maybeColour = static_cast<Colour>(-1);
    const boost::json::object written = boost::json::value_from(record).as_object();
    EXPECT_EQ(written.at("colour"), "(unnamed)");
    EXPECT_EQ(written.at("maybeColour"), "(unnamed)");
    EXPECT_EQ(boost::json::value_from(Colour::BLUE), "BLUE");
}

TEST(Insert, RecordSurvivesARoundTrip) {
    const std::string text =
        R"({"text":"t","flag":false,"i32":-7,"i64":-9223372036854775808,"real":2.5E0,"single":1.25E0,"u16":65535,)"
        R"("u32":4294967295,"u64":18446744073709551615,"names":["a","b"],"maybeText":"m","maybeInt":-3,)"
        R"("maybeReal":-1.5E0,"maybeU64":0,"inner":{"number":1,"text":"x"},"inners":[{"number":2,"text":"y"}],)"
        R"("innerMap":{"k":{"number":3,"text":"z"}},"colour":"BLUE","maybeColour":"GREEN",)"
        R"("owned":{"kind":"box","size":4}})";
    EXPECT_EQ(BoostJsonHelper::print(BoostJsonHelper::parseToStruct<Record>(text)), text);
}

}  // namespace
}  // namespace tervane::measurement_library
