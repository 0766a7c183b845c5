#pragma once

// What a QoS test and the answer handler of its command share: the test holds
// the mutex from before it sends the command until it waits, and both change
// the marks only under it, so an answer that comes before the wait begins is
// not lost and a wake-up without an answer is not taken for one. Held by
// shared ownership, so that it outlives whichever of the two ends first: a
// late answer finds it alive and changes nothing.
//
// The control connection runs each handler on a thread of its own that nobody
// joins, so a handler may run after its test, and even Poco's loggers
// (released when the process ends), have gone. A handler therefore logs only
// under the mutex and only while the test still waits: the test clears
// `waiting` under the mutex when it stops waiting, on every way out
// (QosCommandHold), before anything it returns to can end the process.
//
// A control connection that is lost answers nothing more: its lost handler
// (lostHandler) ends the wait at once, and the test fails naming the loss
// instead of waiting out its time-out.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tasks/TaskException.h"

namespace tervane::measurement_library {

struct QosCommandWait {
    std::mutex mutex;
    std::condition_variable answeredCondition;
    bool waiting = true;    // cleared when the test stops waiting
    bool answered = false;
    bool accepted = false;  // the answer was exactly "OK"
    std::string answer;
    std::optional<std::string> lost;  // why no answer can come

    // The handler's side: while the test waits, runs `log`, records the
    // answer and wakes the test; later, does nothing at all.
    template <typename Log>
    void answerWith(const std::string& text, Log log) {
        {
            std::lock_guard lock(mutex);
            if (!waiting) {
                return;
            }
            log();
            answered = true;
            accepted = text == "OK";
            answer = text;
        }
        answeredCondition.notify_all();
    }

    // The lost connection's side: while the test waits, records why no
    // answer can come and wakes the test.
    void loseWith(const std::string& reason) {
        {
            std::lock_guard lock(mutex);
            if (!waiting) {
                return;
            }
            lost = reason;
        }
        answeredCondition.notify_all();
    }

    // The test's side, with `lock` holding `mutex`: waits until answered or
    // `timeoutNs` nanoseconds have passed on the monotonic clock (zero or
    // less: no wait at all) or the connection is lost, then stops waiting for
    // good. True when answered.
    bool waitForAnswer(std::unique_lock<std::mutex>& lock, int64_t timeoutNs) {
        bool got = answered;
        if (timeoutNs > 0) {
            // Far beyond any test; keeps the end time from overflowing the clock.
            constexpr int64_t longestNs = int64_t{365} * 24 * 3600 * 1000000000;
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::min(timeoutNs, longestNs));
            answeredCondition.wait_until(lock, end, [this] { return answered || lost.has_value(); });
            got = answered;
        }
        waiting = false;
        return got;
    }
};

// The test's hold on the answer of one command: the shared state with its
// mutex taken from before the command is sent, and `waiting` cleared on every
// way out of the test (a thrown conversion included).
struct QosCommandHold {
    std::shared_ptr<QosCommandWait> wait = std::make_shared<QosCommandWait>();
    std::unique_lock<std::mutex> lock{wait->mutex};

    QosCommandHold() = default;
    QosCommandHold(const QosCommandHold&) = delete;
    QosCommandHold& operator=(const QosCommandHold&) = delete;
    ~QosCommandHold() {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        wait->waiting = false;
    }

    // The lost handler to send the command with.
    auto lostHandler() const {
        return [wait = wait](const std::string& reason) { wait->loseWith(reason); };
    }

    // As QosCommandWait::waitForAnswer; throws TaskException with the reason
    // when the connection was lost before the answer came.
    bool waitForAnswer(int64_t timeoutNs) {
        const bool got = wait->waitForAnswer(lock, timeoutNs);
        if (!got && wait->lost) {
            throw TaskException(*wait->lost);
        }
        return got;
    }
};

}  // namespace tervane::measurement_library
