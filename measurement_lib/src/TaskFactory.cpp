#include "TaskFactory.h"

#include "tasks/CommandLineTask.h"
#include "tasks/DnsTask.h"
#include "tasks/HttpProxyTask.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/MeasurementKitTask.h"
#include "tasks/NativeVylTask.h"
#include "tasks/NonTransparentProxyTask.h"
#include "tasks/OldJavaTask.h"
#include "tasks/OoklaSpeedtestCliTask.h"
#include "tasks/ProgramTask.h"
#include "tasks/SipTask.h"
#include "tasks/TcpTask.h"
#include "tasks/TracerouteTask.h"
#include "tasks/UdpTask.h"
#include "tasks/VoipTask.h"

namespace tervane::measurement_library {

TaskFactory::TaskFactory() {
    // Executors in precedence order; each task type adds its row here:
    // CMD, MULTI_JAVA, NATIVE_VYL, TCP, UDP, NON_TRANSPARENT_PROXY, TRACEROUTE,
    // SIP, VOIP, DNS, HTTP_PROXY, PROGRAM, OOKLA_SPEEDTEST_CLI, then the six
    // miniooni tests.
    registerTaskExecutor(&CommandLineTask::canHandleTestRequest, &CommandLineTask::createInstance);
    registerTaskExecutor(&OldJavaTask::canHandleTestRequest, &OldJavaTask::createInstance);
    registerTaskExecutor(&NativeVylTask::canHandleTestRequest, &NativeVylTask::createInstance);
    registerTaskExecutor(&TcpTask::canHandleTestRequest, &TcpTask::createInstance);
    registerTaskExecutor(&UdpTask::canHandleTestRequest, &UdpTask::createInstance);
    registerTaskExecutor(&NonTransparentProxyTask::canHandleTestRequest, &NonTransparentProxyTask::createInstance);
    registerTaskExecutor(&TracerouteTask::canHandleTestRequest, &TracerouteTask::createInstance);
    registerTaskExecutor(&SipTask::canHandleTestRequest, &SipTask::createInstance);
    registerTaskExecutor(&VoipTask::canHandleTestRequest, &VoipTask::createInstance);
    registerTaskExecutor(&DnsTask::canHandleTestRequest, &DnsTask::createInstance);
    registerTaskExecutor(&HttpProxyTask::canHandleTestRequest, &HttpProxyTask::createInstance);
    registerTaskExecutor(&ProgramTask::canHandleTestRequest, &ProgramTask::createInstance);
    registerTaskExecutor(&OoklaSpeedtestCliTask::canHandleTestRequest, &OoklaSpeedtestCliTask::createInstance);
    registerTaskExecutor(&MeasurementKitDashTask::canHandleTestRequest, &MeasurementKitDashTask::createInstance);
    registerTaskExecutor(&MeasurementKitFacebookMessengerTask::canHandleTestRequest,
                         &MeasurementKitFacebookMessengerTask::createInstance);
    registerTaskExecutor(&MeasurementKitNdtTask::canHandleTestRequest, &MeasurementKitNdtTask::createInstance);
    registerTaskExecutor(&MeasurementKitTelegramTask::canHandleTestRequest,
                         &MeasurementKitTelegramTask::createInstance);
    registerTaskExecutor(&MeasurementKitWhatsappTask::canHandleTestRequest,
                         &MeasurementKitWhatsappTask::createInstance);
    registerTaskExecutor(&MeasurementKitWebConnectivityTask::canHandleTestRequest,
                         &MeasurementKitWebConnectivityTask::createInstance);
}

TaskFactory& TaskFactory::get() {
    static TaskFactory factory;
    return factory;
}

void TaskFactory::registerTaskExecutor(TaskPredicate predicate, TaskCreator creator) {
    taskExecutors.emplace_back(std::move(predicate), std::move(creator));
}

void TaskFactory::registerTaskExecutor(TaskExecutor executor) { taskExecutors.push_back(std::move(executor)); }

const TaskExecutor* TaskFactory::findExecutor(TaskConfiguration* configuration) const {
    for (const auto& executor : taskExecutors) {
        if (executor.first(configuration)) {
            return &executor;
        }
    }
    return nullptr;
}

std::unique_ptr<BaseTask> TaskFactory::constructTask(TaskConfiguration* configuration) const {
    const TaskExecutor* executor = findExecutor(configuration);
    return executor ? executor->second(configuration) : nullptr;
}

std::vector<std::unique_ptr<BaseTask>> TaskFactory::createTasksForConfiguration(
    std::vector<TaskConfiguration*>& configurations) const {
    std::vector<std::unique_ptr<BaseTask>> tasks;
    std::vector<TaskConfiguration*> leftovers;
    for (TaskConfiguration* configuration : configurations) {
        if (auto task = constructTask(configuration)) {
            tasks.push_back(std::move(task));
        } else {
            leftovers.push_back(configuration);
        }
    }
    if (leftovers.empty()) {
        return tasks;
    }

    auto bundle = std::make_unique<JavaTaskConfiguration>();
    bundle->timeout = bundleTimeout;
    bundle->taskConfigurations = leftovers;
    // The bundle's task takes ownership in its configure; without a task the bundle is dropped here.
    if (auto task = constructTask(bundle.get())) {
        bundle.release();
        tasks.push_back(std::move(task));
    }
    return tasks;
}

}  // namespace tervane::measurement_library
