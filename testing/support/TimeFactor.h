#pragma once

// Test support: the factor by which the room a test leaves for a loaded or slow machine grows.
//
// Room is the time a wait that ends on an event may take at the most (a peer that starts, a
// record that must come, a program that ends once told to), and the margin a bound adds to a
// deadline the code under test must keep: `EXPECT_LT(took, deadline + scaled(1s))`. The deadline
// itself is never scaled, nor is a bound that checks a promise, which the factor would otherwise
// grow until it cannot fail. A limit a test hands the code only as room (a grace for a transfer
// to drain in) is room too; a check of that limit then takes its bound from the limit as handed
// over.
//
// The factor is the machine's times the build's. The machine's is VYL_TEST_TIME_FACTOR, a whole
// number from 1 to 100, read at run time; without it 2, since `make test` runs twice as many
// tests as there are cores and each gets about half of one. The build's is 1, but 3 under the
// address and undefined-behaviour sanitizers and 10 under the thread sanitizer, after the
// compiler's own sanitizer macros (set by -fsanitize=, which VYL_SANITIZE adds). CTest's time
// limit per case grows by the same factor (cmake/TestTimeLimit.cmake).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VYL_TEST_TSAN 1
#elif __has_feature(address_sanitizer)
#define VYL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VYL_TEST_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define VYL_TEST_ASAN 1
#endif

namespace tervane::testing {

#if defined(VYL_TEST_TSAN)
inline constexpr int buildTimeFactor = 10;
#elif defined(VYL_TEST_ASAN)
inline constexpr int buildTimeFactor = 3;
#else
inline constexpr int buildTimeFactor = 1;
#endif

inline constexpr int defaultMachineTimeFactor = 2;

// VYL_TEST_TIME_FACTOR as given (`text`, null when unset); throws on anything but 1 to 100.
inline int machineTimeFactor(const char* text) {
    if (text == nullptr || *text == '\0') {
        return defaultMachineTimeFactor;
    }
    const std::string value = text;
    if (value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos || std::stoi(value) < 1 ||
        std::stoi(value) > 100) {
        throw std::invalid_argument("VYL_TEST_TIME_FACTOR takes a whole number from 1 to 100, not '" + value + "'");
    }
    return std::stoi(value);
}

inline int timeFactor() {
    static const int factor = buildTimeFactor * machineTimeFactor(std::getenv("VYL_TEST_TIME_FACTOR"));
    return factor;
}

template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> bound) {
    return bound * timeFactor();
}

// The same room, but never more than `atMost`: for a bound that must stay below the time the
// behaviour takes when it is broken (a call that waits out a 10 s limit it should not), which a
// large factor would otherwise pass.
template <typename Rep, typename Period, typename AtMostRep, typename AtMostPeriod>
auto scaled(std::chrono::duration<Rep, Period> bound, std::chrono::duration<AtMostRep, AtMostPeriod> atMost) {
    using Common = std::common_type_t<std::chrono::duration<Rep, Period>, std::chrono::duration<AtMostRep, AtMostPeriod>>;
    return std::min<Common>(scaled(bound), atMost);
}

}  // namespace tervane::testing
