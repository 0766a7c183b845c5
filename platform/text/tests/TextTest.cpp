#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform_text/Hex.h"
#include "platform_text/JsonString.h"
#include "platform_text/Utf8.h"
#include "platform_text/Uuid.h"

namespace tervane::platform::text {
namespace {

const std::string replacement = "\xEF\xBF\xBD";

TEST(Utf8Test, DecodingLengthAndReplacementFollowRfc3629) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t firstLength;
        std::string replaced;
        std::optional<char32_t> codePoint;  // of the first sequence
    };
    const std::optional<char32_t> none;
    const Case cases[] = {
        {"empty", "", 0, "", none},
        {"ascii", "a", 1, "a", U'a'},
        {"NUL", std::string(1, '\0'), 1, std::string(1, '\0'), U'\0'},
        {"two bytes", "\xc3\xa9", 2, "\xc3\xa9", U'\u00e9'},
        {"lowest two bytes", "\xc2\x80", 2, "\xc2\x80", U'\u0080'},
        {"three bytes", "\xe2\x82\xac", 3, "\xe2\x82\xac", U'\u20ac'},
        {"lowest three bytes", "\xe0\xa0\x80", 3, "\xe0\xa0\x80", U'\u0800'},
        {"below the surrogates", "\xed\x9f\xbf", 3, "\xed\x9f\xbf", U'\ud7ff'},
        {"above the surrogates", "\xee\x80\x80", 3, "\xee\x80\x80", U'\ue000'},
        {"four bytes", "\xf0\x9f\x98\x80", 4, "\xf0\x9f\x98\x80", U'\U0001f600'},
        {"lowest four bytes", "\xf0\x90\x80\x80", 4, "\xf0\x90\x80\x80", U'\U00010000'},
        {"highest code point", "\xf4\x8f\xbf\xbf", 4, "\xf4\x8f\xbf\xbf", U'\U0010ffff'},
        {"only the first sequence", "\xc3\xa9\x80", 2, "\xc3\xa9" + replacement, U'\u00e9'},
        {"overlong two bytes", "\xc0\x80", 0, replacement + replacement, none},
        {"overlong slash", "\xc1\xaf", 0, replacement + replacement, none},
        {"overlong three bytes", "\xe0\x80\x80", 0, replacement + replacement + replacement, none},
        {"overlong four bytes", "\xf0\x80\x80\x80", 0, replacement + replacement + replacement + replacement, none},
        {"surrogate", "\xed\xa0\x80", 0, replacement + replacement + replacement, none},
        {"last surrogate", "\xed\xbf\xbf", 0, replacement + replacement + replacement, none},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0, replacement + replacement + replacement + replacement, none},
        {"lead byte beyond F4", "\xf5\x80\x80\x80", 0, replacement + replacement + replacement + replacement, none},
        {"cut off at the end", "\xe2\x82", 0, replacement + replacement, none},
        {"four bytes cut off", "\xf0\x9f\x98", 0, replacement + replacement + replacement, none},
        {"bad continuation", "\xe2\x28\xa1", 0, replacement + "(" + replacement, none},
        {"lone continuation", "\x80", 0, replacement, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decodeUtf8(c.bytes);
        EXPECT_EQ(decoded.has_value(), c.codePoint.has_value());
        if (decoded && c.codePoint) {
            EXPECT_EQ(static_cast<std::uint32_t>(decoded->codePoint), static_cast<std::uint32_t>(*c.codePoint));
            EXPECT_EQ(decoded->length, c.firstLength);
        }
        EXPECT_EQ(utf8SequenceLength(c.bytes), c.firstLength);
        EXPECT_EQ(withReplacementCharacters(c.bytes), c.replaced);
        EXPECT_EQ(isValidUtf8(c.bytes), c.replaced == c.bytes);
        EXPECT_TRUE(isValidUtf8(withReplacementCharacters(c.bytes)));
    }
}

TEST(JsonStringTest, EscapesWhatJsonRequiresAndNothingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string replaced;  // InvalidUtf8::Replace
        std::string escaped;   // InvalidUtf8::Escape
    };
    const Case cases[] = {
        {"plain", "abc", R"("abc")", R"("abc")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
        {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
         R"("\u0000\u0001\u001f")"},
        {"DEL and slash stay", "\x7f/", "\"\x7f/\"", "\"\x7f/\""},
        {"two- and three-byte characters", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\"",
         "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
        {"beyond the BMP, as it is", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
        {"stray byte", "a\xff" "b", "\"a" + replacement + "b\"", R"("a\xffb")"},
        {"cut-off sequence", "x\xe2\x82", "\"x" + replacement + replacement + "\"", R"("x\xe2\x82")"},
        {"surrogate", "\xed\xa0\x80", "\"" + replacement + replacement + replacement + "\"", R"("\xed\xa0\x80")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string replaced = "[";
        appendJsonString(replaced, c.text);
        EXPECT_EQ(replaced, "[" + c.replaced);
        std::string escaped;
        appendJsonString(escaped, c.text, InvalidUtf8::Escape);
        EXPECT_EQ(escaped, c.escaped);
    }
}

TEST(HexTest, LowerCaseDigitsAndTheirValues) {
    EXPECT_EQ(toHex(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(toHex(std::string_view()), "");
    std::string out = "0x";
    appendHex(out, std::uint8_t{0x7e});
    EXPECT_EQ(out, "0x7e");

    struct Case {
        char c;
        int value;
    };
    const Case cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                          {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\xb9', -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.c));
        EXPECT_EQ(hexDigitValue(c.c), c.value);
    }
}

TEST(UuidTextTest, OnlyTheHyphenatedFormOfEitherCase) {
    struct Case {
        const char* name;
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"lower case", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
        {"upper case", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
        {"mixed case", "0f1E2d3C-4b5A-6978-8796-a5B4c3D2e1F0", true},
        {"no hyphens", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
        {"braces", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", false},
        {"urn", "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", false},
        {"hyphen moved", "0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", false},
        {"not a hex digit", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false},
        {"space around", " 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", false},
        {"one digit short", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
        {"plus in a group", "0f1e2d3c-+b5a-6978-8796-a5b4c3d2e1f0", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isUuidText(c.text), c.valid);
    }
    const auto bytes = parseUuidText("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(toHex(std::span<const std::uint8_t>(*bytes)), "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
}

}  // namespace
}  // namespace tervane::platform::text
