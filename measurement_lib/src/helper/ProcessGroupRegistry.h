#pragma once

// The process groups that CommandLineHelper started and whose leaders have not
// been reaped yet: the only groups this library ever signals.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tervane::measurement_library {

struct RunningProcessGroup;  // helper/CommandLineHelper.h

// Process-wide; every call may come from any thread at the same time.
class ProcessGroupRegistry {
public:
    static void add(pid_t processGroupId, const std::string& command);
    static void remove(pid_t processGroupId);

    // CommandLineHelper::runningProcessGroups.
    static std::vector<RunningProcessGroup> running();
    // CommandLineHelper::killRunningProcessGroups.
    static std::vector<RunningProcessGroup> killRunning(const std::function<bool(const RunningProcessGroup&)>& select);
};

}  // namespace tervane::measurement_library
