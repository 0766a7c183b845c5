#pragma once

// The serial main queue with its run loop. Items run one at a time, in the
// order they were submitted, on the thread that runs the queue: the host's
// main thread calls run(); a test drives the queue with runUntil() or
// runPending() from its own thread, which is then the main thread while it
// does so.
//
// Thread-safe: async() and stop() from any thread. Only one thread at a time
// may run the queue (another one gets std::logic_error); the running thread may
// run it again from inside an item (a nested run loop). An exception thrown by
// an item is reported (Diagnostics) and the loop goes on. Items left when the
// queue is destroyed are dropped without running.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform_foundation/DispatchQueue.h"

namespace tervane::platform::foundation {

class MainQueue final : public DispatchQueue {
public:
    MainQueue() = default;
    ~MainQueue() override = default;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void async(WorkItem work) override;

    // Runs items, waiting for new ones, until stop(). A stop() that comes
    // while the queue is not running ends the next run() at once, so a stop
    // that races the start of the loop is never lost.
    void run();
    // Makes run() return after the item it is running; items left stay queued.
    void stop();

    // Runs items until `done()` holds (checked before each item and at least
    // every 10 ms while waiting) or `bound` passes; returns `done()`.
    // Does not look at stop().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);

    // Runs the items queued at the moment of the call (not those they queue);
    // returns how many ran.
    std::size_t runPending();

    // True on the thread that is running the queue's items right now.
    bool isCurrent() const;

    std::size_t pendingCount() const;

private:
    class Running;

    bool takeOne(WorkItem& item);
    static void runItem(WorkItem& item);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<WorkItem> items_;
    bool stopRequested_ = false;
    std::thread::id runner_;
    int depth_ = 0;
};

}  // namespace tervane::platform::foundation
