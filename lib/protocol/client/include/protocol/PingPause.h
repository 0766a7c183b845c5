#pragma once

#include <algorithm>
#include <chrono>

#include "runtime/Time.h"
#include "shared/Duration.h"
#include "shared/stopcondition/StopCondition.h"

namespace protocol {

// The pause between two pings of a series (TCP or UDP). A plain sleep of the interval would
// hold a stopped measurement (and a caller freeing the client) for as long as the interval
// is, minutes for a careless setting: the pause looks at the stop condition every `poll`.
// Result: false when the stop condition ended the pause.
inline runtime::Task<bool> pause_between_pings(shared::Duration interval,
                                                const shared::stopcondition::StopCondition& stop,
                                                shared::Duration poll) {
    const auto end = runtime::Clock::now() + std::chrono::duration_cast<runtime::Clock::duration>(interval);
    const auto slice = std::max<shared::Duration>(poll, std::chrono::milliseconds(1));
    for (;;) {
        if (stop.should_stop()) {
            co_return false;
        }
        const auto now = runtime::Clock::now();
        if (now >= end) {
            co_return true;
        }
        co_await runtime::sleep_until(std::min(end, now + std::chrono::duration_cast<runtime::Clock::duration>(slice)));
    }
}

}  // namespace protocol
