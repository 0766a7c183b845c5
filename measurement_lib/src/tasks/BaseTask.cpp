#include "tasks/BaseTask.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "helper/SentryHelper.h"

namespace tervane::measurement_library {

const char* taskStatusText(int32_t status) {
    switch (status) {
        case TASK_STATUS_OK: return "OK";
        case TASK_STATUS_ERROR: return "ERROR";
        case TASK_STATUS_TIMEOUT: return "TIMEOUT";
        default: return "UNKNOWN";
    }
}

BaseTask::BaseTask(const std::string& name) : CustomTask(name) {}

BaseTask::~BaseTask() = default;

Poco::Logger& BaseTask::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("BaseTask");
    return logger;
}

void BaseTask::runTask() {
    auto& logger = getLogger();
    const std::string uid = configuration ? configuration->qos_test_uid : std::string();
    if (logger.information()) {
        logger.information(Poco::format("Starting task %s (id: %s)", name(), uid));
    }
    setProgress(0);
    startTime = std::chrono::steady_clock::now();
    try {
        if (hasControlServerConnection() && controlConnection == nullptr) {
            throw TaskException("No QoS control connection set for task " + name() + ", uid: " + uid);
        }
        doRunTask();
    } catch (const TaskTimeoutException&) {
        status = TASK_STATUS_TIMEOUT;
    } catch (const TaskException& e) {
        status = TASK_STATUS_ERROR;
        poco_error_f3(logger, "Task %s (id: %s) failed: %s", name(), uid, std::string(e.what()));
        SentryHelper::captureException(e);
    } catch (const std::exception& e) {
        status = TASK_STATUS_ERROR;
        SentryHelper::captureException(e);
    } catch (...) {
        status = TASK_STATUS_ERROR;
    }
    if (status == TASK_STATUS_NOT_RUN) {
        status = TASK_STATUS_OK;
    }
    durationNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - startTime).count();
    setProgress(1);
    if (logger.information()) {
        logger.information(Poco::format("Task %s (id: %s) took %?d ms, status/error: %s", name(), uid,
                                        durationNs / 1000000, std::string(taskStatusText(status))));
    }
}

void BaseTask::configure(TaskConfiguration* taskConfiguration) { configuration = taskConfiguration; }

void BaseTask::initializeTaskType() {}

void BaseTask::tearDownTaskType() {}

bool BaseTask::hasControlServerConnection() const { return false; }

void BaseTask::fillBaseResult(TaskResult* result) const {
    if (result == nullptr || configuration == nullptr) {
        return;
    }
    if (!configuration->qos_test_uid.empty()) {
        result->objective_id = static_cast<uint32_t>(std::stoi(configuration->qos_test_uid, nullptr, 10));
        result->qos_test_uid = configuration->qos_test_uid;
    }
    result->objective_concurrency_group = configuration->concurrency_group;
    result->objective_task_type = configuration->qostest;
    result->test_type = configuration->qostest;
    if (!configuration->timeout.empty()) {
        result->objective_timeout = std::stoll(configuration->timeout, nullptr, 10);
    }
    result->status = taskStatusText(status);
    result->start_time_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(startTime.time_since_epoch()).count());
    result->duration_ns = static_cast<uint64_t>(durationNs);
}

std::string BaseTask::getQosTestUid() const { return configuration ? configuration->qos_test_uid : std::string(); }

}  // namespace tervane::measurement_library
