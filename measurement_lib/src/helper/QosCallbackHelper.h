#pragma once

#include <cstdint>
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
// The update callback runs on the calling thread while `mutex` is held.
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

    // Guards the members of every QosCallbackHelper; recursive because the
    // counting operations deliver their snapshot while holding it.
    static std::recursive_mutex mutex;

    static std::string toUpper(const std::string& name);
};

}  // namespace tervane::measurement_library
