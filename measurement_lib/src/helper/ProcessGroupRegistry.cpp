#include "helper/ProcessGroupRegistry.h"

#include <signal.h>

#include <mutex>

#include "helper/CommandLineHelper.h"

namespace tervane::measurement_library {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<RunningProcessGroup> groups;
};

Registry& registry() {
    // Never destroyed: calls on other threads may outlive static destruction at exit.
    static auto* registry = new Registry;
    return *registry;
}

}  // namespace

void ProcessGroupRegistry::add(pid_t processGroupId, const std::string& command) {
    auto& groups = registry();
    std::lock_guard lock(groups.mutex);
    groups.groups.push_back(RunningProcessGroup{processGroupId, command});
}

void ProcessGroupRegistry::remove(pid_t processGroupId) {
    auto& groups = registry();
    std::lock_guard lock(groups.mutex);
    std::erase_if(groups.groups,
                  [processGroupId](const RunningProcessGroup& group) { return group.processGroupId == processGroupId; });
}

std::vector<RunningProcessGroup> ProcessGroupRegistry::running() {
    auto& groups = registry();
    std::lock_guard lock(groups.mutex);
    return groups.groups;
}

std::vector<RunningProcessGroup> ProcessGroupRegistry::killRunning(
    const std::function<bool(const RunningProcessGroup&)>& select) {
    std::vector<RunningProcessGroup> killed;
    auto& groups = registry();
    // Under the registry's lock a registered leader cannot be reaped, so each
    // group id still names the group we started.
    std::lock_guard lock(groups.mutex);
    for (const auto& group : groups.groups) {
        if (!select || select(group)) {
            ::kill(-group.processGroupId, SIGKILL);
            killed.push_back(group);
        }
    }
    return killed;
}

}  // namespace tervane::measurement_library
