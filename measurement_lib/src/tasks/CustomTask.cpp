#include "tasks/CustomTask.h"

#include <Poco/TaskNotification.h>

namespace tervane::measurement_library {

CustomTask::CustomTask(const std::string& name) : Poco::Task(name) {}

CustomTask::~CustomTask() = default;

void CustomTask::setProgress(float progress) {
    Poco::Task::setProgress(progress);
    postNotification(new Poco::TaskCustomNotification<TaskProgressEvent>(this, TaskProgressEvent{progress}));
}

void CustomTask::postNotification(Poco::Notification* notification) {
    if (getOwner() != nullptr) {
        Poco::Task::postNotification(notification);
    } else if (notification != nullptr) {
        notification->release();
    }
}

}  // namespace tervane::measurement_library
