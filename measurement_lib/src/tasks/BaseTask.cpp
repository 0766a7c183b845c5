#include "tasks/BaseTask.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cstdio>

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
    failure.clear();
    startTime = std::chrono::steady_clock::now();
    try {
        if (hasControlServerConnection() && controlConnection == nullptr) {
            throw TaskException("No QoS control connection set for task " + name() + ", uid: " + uid);
        }
        doRunTask();
    } catch (const TaskTimeoutException& e) {
        status = TASK_STATUS_TIMEOUT;
        const std::string text = e.what();
        noteFailure(text.empty() || text == "TIMEOUT" ? timedOutText() : timedOutText() + ": " + text);
    } catch (const TaskException& e) {
        status = TASK_STATUS_ERROR;
        poco_error_f3(logger, "Task %s (id: %s) failed: %s", name(), uid, std::string(e.what()));
        SentryHelper::captureException(e);
        noteFailure(e.what());
    } catch (const std::exception& e) {
        status = TASK_STATUS_ERROR;
        SentryHelper::captureException(e);
        noteFailure(e.what());
    } catch (...) {
        status = TASK_STATUS_ERROR;
        noteFailure("failed without a reason given");
    }
    if (status == TASK_STATUS_NOT_RUN) {
        status = TASK_STATUS_OK;
    }
    // A task that set its status itself, without a word of why.
    if (status == TASK_STATUS_TIMEOUT) {
        noteFailure(timedOutText());
    } else if (status != TASK_STATUS_OK) {
        noteFailure(std::string("ended with status ") + taskStatusText(status));
    } else {
        failure.clear();
    }
    durationNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - startTime).count();
    setProgress(1);
    if (logger.information()) {
        logger.information(Poco::format("Task %s (id: %s) took %?d ms, status/error: %s", name(), uid,
                                        durationNs / 1000000, std::string(taskStatusText(status))));
    }
}

void BaseTask::configure(TaskConfiguration* taskConfiguration) { configuration = taskConfiguration; }

void BaseTask::noteFailure(const std::string& cause) {
    if (failure.empty()) {
        failure = cause;
    }
}

std::string BaseTask::timedOutText() const {
    long long nanoseconds = 0;
    try {
        nanoseconds = configuration ? std::stoll(configuration->timeout, nullptr, 10) : 0;
    } catch (const std::exception&) {
        return "timed out";
    }
    if (nanoseconds <= 0) {
        return "timed out";
    }
    char text[48];
    if (nanoseconds % 1000000000 == 0) {
        std::snprintf(text, sizeof text, "timed out after %lld s", nanoseconds / 1000000000);
    } else {
        std::snprintf(text, sizeof text, "timed out after %.1f s", static_cast<double>(nanoseconds) / 1e9);
    }
    return text;
}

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
