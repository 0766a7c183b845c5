#include "tasks/CustomTask.h"

#include <Poco/TaskNotification.h>

namespace tervane::measurement_library {

CustomTask::CustomTask(const std::string& name) : Poco::Task(name) {}

CustomTask::~CustomTask() = default;

void CustomTask::setProgress(float progress) {
    Poco::Task::setProgress(progress);
    // Without an owning task manager postNotification releases the notification.
    postNotification(new Poco::TaskCustomNotification<TaskProgressEvent>(this, TaskProgressEvent{progress}));
}

}  // namespace tervane::measurement_library
