#include <gtest/gtest.h>

#include <limits>

#include "shared/ControlEscape.h"
#include "shared/Duration.h"
#include "shared/FloatText.h"
#include "shared/client/result/Statistics.h"

namespace {

using namespace std::chrono_literals;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

TEST(FloatTextTest, JsonNumbers) {
    const struct {
        float value;
        const char* json;
    } cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {100.0f, "100.0"},
        {0.25f, "0.25"},
        {0.1f, "0.1"},
        {0.001f, "0.001"},
        {1.0f / 3.0f, "0.33333334"},
        {-2.5f, "-2.5"},
        {94e6f, "94000000.0"},
        {12345678.0f, "12345678.0"},
        {123456.7f, "123456.7"},
        {1e-5f, "0.00001"},
        {1e-6f, "1e-6"},
        {1.5e-7f, "1.5e-7"},
        {1e15f, "1000000000000000.0"},
        {1e16f, "1e16"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {nan, "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(shared::float_to_json(c.value), c.json);
    }
}

TEST(FloatTextTest, PlainTexts) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {94.0f, "94"},         {0.0f, "0"},      {12.5f, "12.5"}, {0.5f, "0.5"},
        {1e-7f, "0.0000001"},  {1e20f, "100000000000000000000"},  {1.0f / 3.0f, "0.33333334"},
        {-3.25f, "-3.25"},     {25.0f, "25"},    {nan, "NaN"},    {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shared::float_to_text(c.value), c.text);
    }
}

TEST(DurationTextTest, Forms) {
    const struct {
        shared::Duration duration;
        const char* text;
    } cases[] = {
        {0ns, "0ns"},
        {999ns, "999ns"},
        {1us, "1\u00b5s"},
        {1234ns, "1.234\u00b5s"},
        {999999ns, "999.999\u00b5s"},
        {1ms, "1ms"},
        {10ms, "10ms"},
        {1000100ns, "1.0001ms"},
        {1118033ns, "1.118033ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {10s, "10s"},
        {1s + 1ns, "1.000000001s"},
        {1250s, "1250s"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shared::format_duration(c.duration), c.text);
    }
    EXPECT_EQ(shared::format_duration(std::numeric_limits<std::uint64_t>::max()), "18446744073.709551615s");
}

TEST(DurationTextTest, OptionalForms) {
    using shared::client::result::OptionDurationFormat;
    EXPECT_EQ(OptionDurationFormat::to_string_formatted(std::optional<shared::Duration>{}), "-");
    EXPECT_EQ(OptionDurationFormat::to_string_formatted(std::optional<shared::Duration>{2500us}), "2.5ms");
    EXPECT_EQ(OptionDurationFormat::to_string_formatted(std::optional<std::uint64_t>{}), "-");
    EXPECT_EQ(OptionDurationFormat::to_string_formatted(std::optional<std::uint64_t>{1'250'000'000'000u}), "1250s");
}

// Texts from a server reach terminals and logs: nothing in them may act on the terminal.
TEST(ControlEscapeTest, ControlCharactersAreWrittenOut) {
    const struct {
        const char* name;
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain text and a backslash stay", "invalid token \\ retry", "invalid token \\ retry"},
        {"line breaks and tabs", "a\nb\r\tc", "a\\nb\\r\\tc"},
        {"clear screen", "\x1b[2J\x1b[Hdone", "\\x1B[2J\\x1B[Hdone"},
        {"NUL, BEL and DEL", std::string("x\0y\a\x7f", 5), "x\\x00y\\x07\\x7F"},
        {"C1 CSI as UTF-8", "\xc2\x9b" "2J", "\\x9B2J"},
        {"a lone CSI byte", "\x9b" "2J", "\\x9B2J"},
        {"a cut multi-byte character", "\xe2\x82", "\\xE2\\x82"},
        {"letters beyond ASCII stay", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"U+00A0 is no control", "\xc2\xa0", "\xc2\xa0"},
        {"the last C1 control", "\xc2\x9f", "\\x9F"},
        // Bytes that are no well-formed UTF-8 are written out one by one, also where they would
        // decode to a control with a lax decoder.
        {"overlong line break", "a\xc0\x8a", "a\\xC0\\x8A"},
        {"overlong CSI", "\xe0\x82\x9b", "\\xE0\\x82\\x9B"},
        {"overlong four bytes", "\xf0\x80\x80\x9b", "\\xF0\\x80\\x80\\x9B"},
        {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"lead byte beyond F4", "\xf8\x88\x80\x80\x80", "\\xF8\\x88\\x80\\x80\\x80"},
        {"a cut four-byte character, then text", "\xf0\x9f\x98" "ok", "\\xF0\\x9F\\x98ok"},
        {"a cut character before a line break", "\xe2\x82\n", "\\xE2\\x82\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shared::escape_control(c.text), c.escaped);
        EXPECT_EQ(shared::escape_control(c.escaped), c.escaped);
    }
}

}  // namespace
