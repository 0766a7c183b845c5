#pragma once

// An elastic concurrent queue, the stand-in of a global dispatch queue. Work
// items start at once: when no thread is idle, a new one is made, so an item
// that blocks its thread for a long time (a whole measurement) never keeps
// another item waiting. A thread that has had nothing to do for the idle time
// ends. Only at the thread limit (256 by default, far beyond what the host
// needs) do items wait for a thread to come free; that is reported once.
//
// Thread-safe. Items run in no fixed order relative to each other. An
// exception thrown by an item is reported (Diagnostics) and swallowed.
// Liveness: destruction waits for every queued and running item to end, so it
// lasts as long as the longest item; never destroy a queue from one of its own
// items (that is reported and the wait skipped).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform_foundation/DispatchQueue.h"

namespace tervane::platform::foundation {

struct ConcurrentQueueOptions {
    // Thread names are "q-" and the first 13 characters of this.
    std::string name = "global";
    std::chrono::milliseconds idleTimeout{10000};
    std::size_t maxThreads = 256;
};

class ConcurrentQueue final : public DispatchQueue {
public:
    explicit ConcurrentQueue(ConcurrentQueueOptions options = {});
    ~ConcurrentQueue() override;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    void async(WorkItem work) override;

    std::size_t threadCount() const;
    std::size_t idleThreadCount() const;
    // Items not yet taken by a thread.
    std::size_t pendingCount() const;

    struct State;

private:
    // Shared with the worker threads, which are detached and may outlive the
    // queue object by the few instructions it takes them to return.
    std::shared_ptr<State> state_;
};

}  // namespace tervane::platform::foundation
