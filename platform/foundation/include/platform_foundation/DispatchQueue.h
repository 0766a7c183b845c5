#pragma once

// The dispatch queues the host and the wrapper classes use: the serial main
// queue that the host's main thread runs, and the global concurrent queues,
// one per quality of service, on which a work item never waits for a thread.

#include <functional>

namespace tervane::platform::foundation {

class MainQueue;
class ConcurrentQueue;

using WorkItem = std::function<void()>;

// dispatch_async: submit from any thread, never blocks for long, never runs
// the item inline.
class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    virtual void async(WorkItem work) = 0;
};

// The classes of dispatch_get_global_queue / QOS_CLASS_*. Each has its own
// pool; they differ in name only (no thread priorities are changed: the
// measurement runs on the background class and must not be slowed down).
enum class QualityOfService { UserInteractive, UserInitiated, Default, Utility, Background };

// dispatch_get_main_queue: the process-wide main queue.
MainQueue& mainQueue();

// dispatch_get_global_queue: process-wide, created on first use, never
// destroyed (work may still run while the process exits).
ConcurrentQueue& globalQueue(QualityOfService qos = QualityOfService::Default);

}  // namespace tervane::platform::foundation
