#pragma once

// Test support: the factor by which a test's own time bounds grow in a sanitizer build.
//
// Sanitized programs run several times slower than the code as it ships (address+undefined some
// two to three times, thread five to fifteen times), so a bound that leaves room for a loaded
// machine in the normal build is missed there although nothing is wrong. The factor follows the
// compiler's own sanitizer macros (set by -fsanitize=, which VYL_SANITIZE adds) and is 1 in the
// normal build, where every bound stays as written. Scale only the room a bound leaves, never the
// deadline the code under test must keep: `EXPECT_LT(took, deadline + scaled(1s))`. A limit a test
// hands the code only as room (a grace for a transfer to drain in) is room too; a check of that
// limit then takes its bound from the limit as handed over.

#include <chrono>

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
inline constexpr int timeFactor = 10;
#elif defined(VYL_TEST_ASAN)
inline constexpr int timeFactor = 3;
#else
inline constexpr int timeFactor = 1;
#endif

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> bound) {
    return bound * timeFactor;
}

}  // namespace tervane::testing
