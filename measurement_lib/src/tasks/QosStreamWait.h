#pragma once

// What the datagram tests (UDP port, VoIP) share of time: the monotonic clock
// in nanoseconds, as their datagrams carry it, and a wait bounded by a test's
// time-out.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tervane::measurement_library {

inline std::uint64_t monotonicNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Far beyond any test; keeps an end time from overflowing the clock.
inline constexpr std::int64_t longestWaitNs = std::int64_t{365} * 24 * 3600 * 1000000000;

inline std::chrono::nanoseconds boundedNs(std::int64_t ns) {
    return std::chrono::nanoseconds(std::clamp<std::int64_t>(ns, 0, longestWaitNs));
}

// With `lock` holding the condition's mutex: waits until `done()` or
// `timeoutNs` nanoseconds have passed (zero or less: no wait at all); the
// value of `done()` at the end.
template <typename Done>
bool waitAtMost(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, std::int64_t timeoutNs,
                Done done) {
    if (timeoutNs <= 0) {
        return done();
    }
    return condition.wait_until(lock, std::chrono::steady_clock::now() + boundedNs(timeoutNs), done);
}

}  // namespace tervane::measurement_library
