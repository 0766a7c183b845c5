#include <gtest/gtest.h>

#include "shared/Expected.h"

namespace {

using shared::Expected;

// Long texts live on the heap, so that a copy or move that gets ownership wrong shows up under
// the address sanitizer.
const std::string longValue(100, 'v');
const std::string longError(100, 'e');

Expected<std::string> success() { return longValue; }
Expected<std::string> failure() { return shared::fail(longError); }

TEST(ExpectedTest, TextValueIsNotMistakenForAnError) {
    const auto ok = success();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, longValue);
    EXPECT_THROW((void)ok.error(), shared::BadExpectedAccess);

    const auto bad = failure();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), longError);
    EXPECT_THROW((void)bad.value(), shared::BadExpectedAccess);
}

TEST(ExpectedTest, CopyMoveAndAssignAcrossStates) {
    const struct {
        const char* name;
        bool fromOk;
        bool toOk;
    } cases[] = {
        {"value over value", true, true},
        {"error over value", false, true},
        {"value over error", true, false},
        {"error over error", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = c.fromOk ? success() : failure();

        auto copied = c.toOk ? success() : failure();
        copied = source;
        EXPECT_EQ(copied, source);

        auto moved = c.toOk ? success() : failure();
        auto temporary = source;
        moved = std::move(temporary);
        EXPECT_EQ(moved, source);

        Expected<std::string> constructed(source);
        Expected<std::string> moveConstructed(std::move(constructed));
        EXPECT_EQ(moveConstructed, source);
    }
    auto self = success();
    auto& alias = self;
    self = alias;
    EXPECT_EQ(*self, longValue);
}

TEST(ExpectedTest, VoidResult) {
    const Expected<void> ok;
    EXPECT_TRUE(ok.has_value());
    EXPECT_THROW((void)ok.error(), shared::BadExpectedAccess);
    const Expected<void> bad = shared::fail("broken");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "broken");
    EXPECT_NE(ok, bad);
}

}  // namespace
