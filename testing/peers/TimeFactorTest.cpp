// The knob a slow machine turns for the suite's room (support/TimeFactor.h): VYL_TEST_TIME_FACTOR,
// a whole number from 1 to 100, 2 when unset; anything else stops the tests with the reason
// instead of being read as some other factor.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/TimeFactor.h"

namespace {

using namespace std::chrono_literals;
using tervane::testing::machineTimeFactor;

TEST(TimeFactor, TheMachinesFactorIsAWholeNumberFromOneToAHundredAndTwoWhenUnset) {
    struct Case {
        const char* given;  // null: unset
        std::optional<int> factor;
    };
    const Case cases[] = {
        {nullptr, 2}, {"", 2},          {"1", 1},          {"4", 4},       {"100", 100},   {"0", std::nullopt},
        {"101", std::nullopt},          {"-1", std::nullopt}, {"2.5", std::nullopt}, {"x", std::nullopt},
        {" 3", std::nullopt},           {"3 ", std::nullopt}, {"0003", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given == nullptr ? "unset" : std::string("'") + c.given + "'");
        if (c.factor) {
            EXPECT_EQ(machineTimeFactor(c.given), *c.factor);
        } else {
            try {
                machineTimeFactor(c.given);
                ADD_FAILURE() << "taken";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("VYL_TEST_TIME_FACTOR takes a whole number from 1 to 100, not '") + c.given + "'");
            }
        }
    }
}

// Room capped below the time a broken behaviour takes never passes it, whatever the factor.
TEST(TimeFactor, RoomWithACapNeverGrowsPastIt) {
    EXPECT_EQ(tervane::testing::scaled(1s, 1h), tervane::testing::scaled(1s));
    EXPECT_EQ(tervane::testing::scaled(1h, 1500ms), 1500ms);
    EXPECT_GE(tervane::testing::scaled(1s), 1s);
}

}  // namespace
