#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform_foundation/String.h"
#include "platform_foundation/Value.h"
#include "platform_text/Utf8.h"

namespace tervane::platform::foundation {
namespace {

TEST(StringTest, Utf8ValidationFollowsRfc3629) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "plain text", true},
        {"two bytes", "\xc3\xa9", true},
        {"three bytes", "\xe2\x82\xac", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"highest code point", "\xf4\x8f\xbf\xbf", true},
        {"embedded NUL", std::string("a\0b", 3), true},
        {"overlong two bytes", "\xc0\x80", false},
        {"overlong C1", "\xc1\xbf", false},
        {"overlong three bytes", "\xe0\x80\x80", false},
        {"overlong four bytes", "\xf0\x80\x80\x80", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"F5 lead", "\xf5\x80\x80\x80", false},
        {"FF byte", "a\xff", false},
        {"lone continuation", "\x80", false},
        {"truncated two", "\xc3", false},
        {"truncated four", "\xf0\x9f\x98", false},
        {"bad continuation", "\xe2\x28\xa1", false},
        {"Latin-1 text", "caf\xe9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::isValidUtf8(c.bytes), c.valid);
        EXPECT_EQ(String::withUTF8Bytes(c.bytes).isNil(), !c.valid);
    }
}

TEST(StringTest, NilForNullOrMalformedTextAndNullPointerBack) {
    EXPECT_TRUE(String::stringWithUTF8String(nullptr).isNil());
    EXPECT_TRUE(String::stringWithUTF8String("caf\xe9").isNil());
    EXPECT_TRUE(String::stringWithCString("caf\xe9").isNil());
    EXPECT_EQ(String().UTF8String(), nullptr);
    EXPECT_EQ(String().str(), "");

    const String text = String::stringWithUTF8String("caf\xc3\xa9");
    ASSERT_FALSE(text.isNil());
    EXPECT_STREQ(text.UTF8String(), "caf\xc3\xa9");
    EXPECT_TRUE(static_cast<bool>(text));

    const String empty = String::stringWithUTF8String("");
    EXPECT_FALSE(empty.isNil()) << "the empty text is a string, not nil";
    EXPECT_NE(empty, String());

    const String withNul = String::withUTF8Bytes(std::string_view("a\0b", 3));
    EXPECT_EQ(withNul.str().size(), 3u);
    EXPECT_EQ(String::stringWithUTF8String("a"), String::withUTF8Bytes("a"));
}

TEST(StringTest, PrintsNilAsNullAndBecomesANullValue) {
    std::ostringstream out;
    out << String() << '|' << String::stringWithUTF8String("x");
    EXPECT_EQ(out.str(), "(null)|x");
    EXPECT_TRUE(Value(String()).isNull());
    EXPECT_EQ(Value(String::stringWithUTF8String("x")), Value("x"));
}

}  // namespace
}  // namespace tervane::platform::foundation
