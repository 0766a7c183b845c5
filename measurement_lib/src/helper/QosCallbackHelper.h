#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/CallbackTypes.h"

namespace tervane::measurement_library {

// Counts the QoS tests of one run and pushes a progress snapshot through
// vyl::Log::onQosUpdate whenever the counts change. Type names are upper-cased
// before they are counted; the speed test's types are never counted.
//
// The runner counts each result under the name of the task that produced it
// (its task name, as registered), not under the result's objective_task_type:
// the two are spelled differently for some tasks (a miniooni task "TASK_MKIT_DASH"
// reports "MKIT_DASH", a command-line task "CMD" reports "CMDLINE"), and counting by
// the result's type would leave such a run's progress below 1 for ever.
//
// Threads: the runner registers and starts tests on the measurement thread and
// hands results in on pool threads; every operation may be called from any
// thread. The members are guarded by the instance's own `mutex`, which is never
// held while vyl::Log::onQosUpdate runs: the snapshot is taken under it and
// delivered after it is released. Snapshots reach the handler one at a time and
// in the order the counts changed: a thread that finds a delivery in progress
// leaves its snapshot to the delivering thread and returns at once, so a slow
// handler holds up the one thread that delivers, never the others, and a
// handler may call back into this object.
//
// The public counters are for reading once the run's threads have ended (or
// under `mutex`).
class QosCallbackHelper {
public:
    QosCallbackHelper();

    void registerTest(const std::string& name);
    void qosTypeStarted(const std::string& name);
    void qosResultIn(const std::string& name);
    void logProgressUpdate() const;
    std::shared_ptr<vyl::QosProgressUpdate> createUpdate() const;

    std::map<std::string, uint16_t> registeredTestCounts;
    uint32_t registeredTestTotal = 0;
    std::map<std::string, uint16_t> finishedTestCounts;
    uint32_t finishedTestTotal = 0;
    std::map<std::string, float> typeProgress;
    std::vector<std::string> startedTypes;
    std::set<std::string> finishedTypes;
    std::string state = "NOT_STARTED";
    std::set<std::string> excludedTypes{"VYL", "NATIVE_VYL"};

    // Guards the members of this instance; never held during a delivery.
    mutable std::mutex mutex;

    static std::string toUpper(const std::string& name);

private:
    // Both with `mutex` held.
    std::shared_ptr<vyl::QosProgressUpdate> createUpdateLocked() const;
    void queueUpdateLocked() const;
    // Hands the queued snapshots to vyl::Log::onQosUpdate unless another
    // thread does so already; takes and releases `mutex`.
    void deliverQueued() const;

    mutable std::deque<std::shared_ptr<vyl::QosProgressUpdate>> queued_;
    mutable bool delivering_ = false;
};

}  // namespace tervane::measurement_library
