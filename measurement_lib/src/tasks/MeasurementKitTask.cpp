#include "tasks/MeasurementKitTask.h"

#include <Poco/Logger.h>

#include <string_view>

#include "helper/CommandLineHelper.h"
#include "helper/MeasurementKitHelper.h"

namespace tervane::measurement_library {

template <const char* TaskName>
bool MeasurementKitTask<TaskName>::canHandleTestRequest(TaskConfiguration* configuration) {
    if (configuration == nullptr || "TASK_" + configuration->qostest != std::string_view(TaskName)) {
        return false;
    }
    return dynamic_cast<MeasurementKitTaskConfiguration*>(configuration) != nullptr;
}

template <const char* TaskName>
std::unique_ptr<BaseTask> MeasurementKitTask<TaskName>::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<MeasurementKitTask<TaskName>>();
    task->configure(configuration);
    return task;
}

template <const char* TaskName>
Poco::Logger& MeasurementKitTask<TaskName>::getLogger() const {
    static Poco::Logger& logger = Poco::Logger::get(TaskName);
    return logger;
}

template <const char* TaskName>
void MeasurementKitTask<TaskName>::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* mkitConfiguration = dynamic_cast<const MeasurementKitTaskConfiguration*>(configuration);
    if (mkitConfiguration == nullptr) {
        throw TaskException(std::string("Configuration is not a mkit ") + TaskName + " configuration");
    }
    const std::int64_t timeout = std::stoll(mkitConfiguration->timeout, nullptr, 10);
    try {
        output = MeasurementKitHelper::executeMeasurementKitTask(
            mkitConfiguration->qostest, mkitConfiguration->qos_test_uid, timeout, mkitConfiguration->input);
    } catch (const CommandLineTimeoutException& e) {
        throw TaskTimeoutException(e.what());
    } catch (const CommandLineException& e) {
        throw TaskException(e.what());
    }
}

template <const char* TaskName>
std::unique_ptr<TaskResult> MeasurementKitTask<TaskName>::getResult() {
    auto result = std::make_unique<BaseMeasurementKitResult>();
    if (output) {
        try {
            output = MeasurementKitHelper::stripMeasurement(*output);
        } catch (const MeasurementKitSyntaxError& e) {
            poco_error_f1(getLogger(), "Error during body disposal: %s", std::string(e.what()));
        }
        result->mkit_result = std::make_unique<TransparentJsonResult>(*output);
    }
    fillBaseResult(result.get());
    result->mkit_status = result->status;
    return result;
}

template class MeasurementKitTask<TASK_MKIT_DASH>;
template class MeasurementKitTask<TASK_MKIT_FACEBOOK_MESSENGER>;
template class MeasurementKitTask<TASK_MKIT_NDT>;
template class MeasurementKitTask<TASK_MKIT_TELEGRAM>;
template class MeasurementKitTask<TASK_MKIT_WHATSAPP>;
template class MeasurementKitTask<TASK_MKIT_WEB_CONNECTIVITY>;

}  // namespace tervane::measurement_library
