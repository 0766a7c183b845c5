#pragma once

// Test support: waits, boundedly, for something another thread or process does.

#include <chrono>
#include <thread>

#include "support/TimeFactor.h"

namespace tervane::testing {

// True as soon as `predicate` holds; false when `bound` (room for a loaded machine, so scaled)
// passed without it.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(bound);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tervane::testing
