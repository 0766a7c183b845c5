#pragma once

// What a QoS test and the answer handler of its command share: the test holds
// the mutex from before it sends the command until it waits, and both change
// the marks only under it, so an answer that comes before the wait begins is
// not lost and a wake-up without an answer is not taken for one. Held by
// shared ownership, so that it outlives whichever of the two ends first: a
// late answer finds it alive, sets the marks and wakes nobody.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace tervane::measurement_library {

struct QosCommandWait {
    std::mutex mutex;
    std::condition_variable answeredCondition;
    bool answered = false;
    bool accepted = false;  // the answer was exactly "OK"
    std::string answer;

    // The handler's side: records the answer and wakes the test.
    void answerWith(const std::string& text) {
        {
            std::lock_guard lock(mutex);
            answered = true;
            accepted = text == "OK";
            answer = text;
        }
        answeredCondition.notify_all();
    }

    // The test's side, with `lock` holding `mutex`: waits until answered or
    // `timeoutNs` nanoseconds have passed on the monotonic clock (zero or
    // less: no wait at all). True when answered.
    bool waitForAnswer(std::unique_lock<std::mutex>& lock, int64_t timeoutNs) {
        if (timeoutNs <= 0) {
            return answered;
        }
        // Far beyond any test; keeps the end time from overflowing the clock.
        constexpr int64_t longestNs = int64_t{365} * 24 * 3600 * 1000000000;
        const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::min(timeoutNs, longestNs));
        return answeredCondition.wait_until(lock, end, [this] { return answered; });
    }
};

}  // namespace tervane::measurement_library
