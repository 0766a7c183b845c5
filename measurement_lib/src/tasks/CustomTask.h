#pragma once

#include <Poco/Task.h>

#include <string>

namespace tervane::measurement_library {

// Payload of a task's progress notification; travels by value inside a
// Poco::TaskCustomNotification<TaskProgressEvent>, so it lives exactly as long
// as the notification and cannot leak when the notification is dropped.
struct TaskProgressEvent {
    float progress = 0;
};

class CustomTask : public Poco::Task {
public:
    explicit CustomTask(const std::string& name);
    ~CustomTask() override;

    // Records the progress and posts a TaskProgressEvent notification naming this task.
    void setProgress(float progress);

protected:
    // Hands the notification to the owning task manager, which takes it over;
    // without an owner it is released here (Poco's own version would keep it).
    void postNotification(Poco::Notification* notification) override;
};

}  // namespace tervane::measurement_library
