#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tasks/BaseTask.h"
#include "tasks/TaskConfiguration.h"

namespace tervane::measurement_library {

using TaskPredicate = std::function<bool(TaskConfiguration*)>;
using TaskCreator = std::function<std::unique_ptr<BaseTask>(TaskConfiguration*)>;
using TaskExecutor = std::pair<TaskPredicate, TaskCreator>;

// Turns the configurations of a run into tasks through an ordered table of
// executors: the first executor whose predicate accepts a configuration makes
// its task. Configurations nobody takes are bundled into one
// JavaTaskConfiguration for the older Java client. Used from the measurement
// thread only.
class TaskFactory {
public:
    TaskFactory();

    static TaskFactory& get();

    // Appends an executor at the end of the table.
    void registerTaskExecutor(TaskPredicate predicate, TaskCreator creator);
    void registerTaskExecutor(TaskExecutor executor);

    // The task of the first accepting executor (which may be null), or null.
    std::unique_ptr<BaseTask> constructTask(TaskConfiguration* configuration) const;

    // Tasks in the order of their configurations, then the bundle's task. The
    // configurations must outlive the tasks; the bundle is owned by its task.
    std::vector<std::unique_ptr<BaseTask>> createTasksForConfiguration(
        std::vector<TaskConfiguration*>& configurations) const;

    // Time-out of the bundle, in nanoseconds (360 s).
    static constexpr const char* bundleTimeout = "360000000000";

    std::vector<TaskExecutor> taskExecutors;

private:
    const TaskExecutor* findExecutor(TaskConfiguration* configuration) const;
};

}  // namespace tervane::measurement_library
