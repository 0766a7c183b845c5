#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tasks/BaseTask.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/EngineTaskResults.h"

namespace Poco {
class Logger;
}  // namespace Poco

namespace tervane::measurement_library {

// The task types of the miniooni tests; each is the task name (and logger
// name) of its instance of MeasurementKitTask, and "TASK_" followed by the
// task type that the instance takes.
inline constexpr char TASK_MKIT_DASH[] = "TASK_MKIT_DASH";
inline constexpr char TASK_MKIT_FACEBOOK_MESSENGER[] = "TASK_MKIT_FACEBOOK_MESSENGER";
inline constexpr char TASK_MKIT_NDT[] = "TASK_MKIT_NDT";
inline constexpr char TASK_MKIT_TELEGRAM[] = "TASK_MKIT_TELEGRAM";
inline constexpr char TASK_MKIT_WHATSAPP[] = "TASK_MKIT_WHATSAPP";
inline constexpr char TASK_MKIT_WEB_CONNECTIVITY[] = "TASK_MKIT_WEB_CONNECTIVITY";

// One miniooni test as a task (MeasurementKitHelper runs it). The instances
// differ only in their constant.
//
// doRunTask blocks the calling pool thread until miniooni ends or the
// configuration's time-out passes.
template <const char* TaskName>
class MeasurementKitTask : public BaseTask {
public:
    MeasurementKitTask() : BaseTask(TaskName) {}
    ~MeasurementKitTask() override = default;

    // True for a MeasurementKitTaskConfiguration whose "TASK_" + qostest is
    // TaskName exactly (case counts).
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    static std::unique_ptr<BaseTask> createInstance(TaskConfiguration* configuration);

    // TaskException: no or another configuration, miniooni failed;
    // TaskTimeoutException "TIMEOUT": it ran out of time; a "timeout" text
    // that is no number lets the conversion's exception through.
    void doRunTask() override;

    // Always a BaseMeasurementKitResult; its "mkit_result" is the stripped
    // measurement (MeasurementKitHelper::stripMeasurement), or the output as
    // it came when that is no JSON, and absent when miniooni did not succeed.
    // Lets the error through when the output is JSON of the wrong shape.
    std::unique_ptr<TaskResult> getResult() override;

    Poco::Logger& getLogger() const;

private:
    std::optional<std::string> output;
};

using MeasurementKitDashTask = MeasurementKitTask<TASK_MKIT_DASH>;
using MeasurementKitFacebookMessengerTask = MeasurementKitTask<TASK_MKIT_FACEBOOK_MESSENGER>;
using MeasurementKitNdtTask = MeasurementKitTask<TASK_MKIT_NDT>;
using MeasurementKitTelegramTask = MeasurementKitTask<TASK_MKIT_TELEGRAM>;
using MeasurementKitWhatsappTask = MeasurementKitTask<TASK_MKIT_WHATSAPP>;
using MeasurementKitWebConnectivityTask = MeasurementKitTask<TASK_MKIT_WEB_CONNECTIVITY>;

extern template class MeasurementKitTask<TASK_MKIT_DASH>;
extern template class MeasurementKitTask<TASK_MKIT_FACEBOOK_MESSENGER>;
extern template class MeasurementKitTask<TASK_MKIT_NDT>;
extern template class MeasurementKitTask<TASK_MKIT_TELEGRAM>;
extern template class MeasurementKitTask<TASK_MKIT_WHATSAPP>;
extern template class MeasurementKitTask<TASK_MKIT_WEB_CONNECTIVITY>;

}  // namespace tervane::measurement_library
