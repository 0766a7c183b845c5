#include "tasks/NativeVylTask.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "service/CallbackTypes.h"
#include "service/Log.h"
#include "shared/client/result/FailedPhases.h"
#include "tasks/SpeedResultConversion.h"
#include "tasks/TaskException.h"
#include "tasks/VylTaskResult.h"

namespace tervane::measurement_library {

std::mutex NativeVylTask::keptMutex;
std::optional<std::string> NativeVylTask::resultJsonString;
std::optional<std::string> NativeVylTask::errorString;
std::optional<uint64_t> NativeVylTask::statusLastRttNs;
std::optional<uint64_t> NativeVylTask::statusLastDlBps;
std::optional<uint64_t> NativeVylTask::statusLastUlBps;

namespace {

constexpr const char* noCredentialsText = "no access token or secret key configured";

Poco::Logger& logger() {
    static Poco::Logger& instance = Poco::Logger::get("NativeVylTask");
    return instance;
}

// The task whose client runs now; the progress callback has no other way to it.
std::atomic<NativeVylTask*> runningTask{nullptr};

// One speed test at a time in the process: the kept values are shared.
std::mutex turnMutex;
std::condition_variable turnChanged;
bool turnTaken = false;

class SpeedTestTurn {
public:
    SpeedTestTurn(const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(turnMutex);
        if (!turnChanged.wait_until(lock, deadline, [&] { return !turnTaken || cancelled; })) {
            throw TaskTimeoutException("TIMEOUT");
        }
        if (cancelled) throw TaskException("Measurement stopped");
        turnTaken = true;
    }
    ~SpeedTestTurn() {
        {
            std::lock_guard lock(turnMutex);
            turnTaken = false;
        }
        turnChanged.notify_all();
    }
    SpeedTestTurn(const SpeedTestTurn&) = delete;
    SpeedTestTurn& operator=(const SpeedTestTurn&) = delete;
};

// A rate of the progress record as a whole number; the record's float may be
// anything, and a cast of a negative, NaN or too large value is undefined.
uint64_t truncatedRate(float value) {
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551616.0F) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

void fireError(const std::string& message) {
    vyl::Log::onErrorCallback.invokeIfSet(
        std::make_shared<vyl::ErrorCallback>(message, vyl::ErrorReason::MEASUREMENT_FAILED));
}

// The phases of a run of `configuration` judged by the client's one rule, from the document
// as this task reads it.
shared::client::result::PhaseVerdict judgePhases(const VylTaskConfiguration& configuration,
                                                 const ZeptMeasurementResult& result) {
    const shared::client::result::PhaseSelection enabled{configuration.perform_rtt, configuration.perform_rtt,
                                                         configuration.perform_download, configuration.perform_upload};
    return shared::client::result::judge_phases(enabled, shared::client::result::PhaseParts::of(result));
}

}  // namespace

NativeVylTask::NativeVylTask() : BaseTask(taskName) {}

NativeVylTask::~NativeVylTask() = default;

bool NativeVylTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<VylTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<BaseTask> NativeVylTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<NativeVylTask>();
    task->configure(configuration);
    return task;
}

zept_client_config_t NativeVylTask::configRecord(const VylTaskConfiguration& configuration) {
    zept_client_config_t record{};
    record.host = configuration.host.c_str();
    record.tcp_port = configuration.port;
    record.udp_port = configuration.port_udp;
    record.use_tls = configuration.use_tls ? 1 : 0;
    record.skip_certificate_validation = configuration.skip_certificate_validation ? 1 : 0;
    record.progress_interval_ms = 200;
    record.rtt_tcp_enabled = configuration.perform_rtt ? 1 : 0;
    record.rtt_udp_enabled = configuration.perform_rtt ? 1 : 0;
    record.allow_zero_downlink_pretest = 0;
    record.downlink_enabled = configuration.perform_download ? 1 : 0;
    record.allow_zero_uplink_pretest = 0;
    record.uplink_enabled = configuration.perform_upload ? 1 : 0;
    record.rtt_tcp_payload_size = 5;
    record.rtt_tcp_num_pings = 10;
    record.rtt_tcp_delay_ms = 10;
    record.rtt_tcp_timeout_s = 10;
    record.rtt_udp_payload_size = 32;
    record.rtt_udp_num_pings = 500;
    record.rtt_udp_delay_ms = 10;
    record.rtt_udp_timeout_s = 10;
    record.downlink_pretest_duration_s = 3;
    record.downlink_duration_s = configuration.download_duration_seconds;
    record.downlink_connections = 4;
    record.uplink_pretest_duration_s = 3;
    record.uplink_duration_s = configuration.upload_duration_seconds;
    record.uplink_connections = 4;
    // An empty token is no token: passed on, the client would fail every
    // measurement on it rather than say that none was configured.
    record.token = configuration.auth_token.empty() ? nullptr : configuration.auth_token.c_str();
    record.secret_key = nullptr;
    record.ipv4_only = 0;
    record.ipv6_only = 0;
    return record;
}

void NativeVylTask::failWith(const std::string& message) {
    {
        std::lock_guard lock(keptMutex);
        errorString = message;
    }
    noteFailure(message);
    fireError(message);
    throw TaskException("Error during measurement");
}

void NativeVylTask::doRunTask() {
    if (configuration == nullptr) throw TaskException("No configuration provided");
    auto* speed = dynamic_cast<VylTaskConfiguration*>(configuration);
    if (speed == nullptr) throw TaskException("Configuration is not a vyl task configuration");
    // A week is more than any speed test takes and keeps the deadline's sum in range.
    constexpr long long longestTimeoutNs = 7LL * 24 * 3600 * 1000000000;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(std::clamp(std::stoll(speed->timeout), 0LL, longestTimeoutNs));

    speed->qostest = taskName;
    auto& log = logger();
    poco_information(log, "Running the native speed-test client");
    poco_information(log, "with: " + speed->host + " " + std::to_string(speed->port));
    const zept_client_config_t record = configRecord(*speed);

    const SpeedTestTurn turn(cancelled, deadline);
    poco_information(log, "Creating the speed-test client");
    {
        std::lock_guard lock(keptMutex);
        resultJsonString.reset();
        errorString.reset();
        statusLastRttNs.reset();
        statusLastDlBps.reset();
        statusLastUlBps.reset();
    }
    if (record.token == nullptr && record.secret_key == nullptr) {
        poco_error(log, noCredentialsText);
        failWith(noCredentialsText);
    }

    zept_client_t* handle = nullptr;
    if (zept_client_init(&record, &handle) != 0) throw TaskException("Error while creating zept client");

    poco_information(log, "Running the speed-test measurement");
    const StopCause cause = runClient(handle, deadline);

    std::optional<std::string> error;
    std::optional<std::string> json;
    {
        std::lock_guard lock(keptMutex);
        error = errorString;
        json = resultJsonString;
    }
    poco_information(log, "Speed-test measurement ended");
    poco_information_f1(log, "err str: %s", error.value_or("n/a"));
    poco_information_f1(log, "json str: %s", json.value_or("n/a"));

    // A stop of the whole measurement is no failure to show; a time-out is.
    if (cause == StopCause::stopped) throw TaskException("Measurement stopped");
    if (error) {
        fireError(*error);
        if (cause == StopCause::timedOut) {
            noteFailure(timedOutText() + ": " + *error);
            throw TaskTimeoutException("TIMEOUT");
        }
        noteFailure(*error);
        throw TaskException("Error during measurement");
    }
    if (cause == StopCause::timedOut) throw TaskTimeoutException("TIMEOUT");
    if (!json) throw TaskException("No result document received");
    auto measured = std::make_shared<ZeptMeasurementResult>(readZeptMeasurementResult(*json));

    // The client lets a failed phase leave its part out without failing the run: without a
    // single figure the speed test failed, and with some it is reported as far as it got.
    const auto verdict = judgePhases(*speed, *measured);
    const std::string failed = verdict.describe();
    if (!verdict.any_figures) {
        const std::string message = "no phase of the speed test gave figures: " + failed;
        poco_error(log, message);
        failWith(message);
    }
    partialFailure.reset();
    if (!failed.empty()) {
        partialFailure = "phases without figures: " + failed;
        poco_warning(log, *partialFailure);
    }
    result = std::move(measured);
}

NativeVylTask::StopCause NativeVylTask::runClient(zept_client_t* handle,
                                                  std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(controlMutex);
        clientSeenRunning = false;
        runReturned = false;
    }
    StopCause cause = StopCause::none;
    bool freedByWatchdog = false;
    std::thread watchdog([&] {
        std::unique_lock lock(controlMutex);
        bool timedOut = false;
        const auto stopNow = [&] { return runReturned || ((cancelled || timedOut) && clientSeenRunning); };
        if (!controlChanged.wait_until(lock, deadline, stopNow)) {
            timedOut = true;
            controlChanged.wait(lock, stopNow);
        }
        if (runReturned) return;
        cause = cancelled ? StopCause::stopped : StopCause::timedOut;
        freedByWatchdog = true;
        lock.unlock();
        poco_information(logger(), cause == StopCause::stopped ? "Stopping the speed-test measurement"
                                                               : "Speed-test measurement ran out of time");
        // Waits until the client's run has left the client, then releases it.
        zept_client_free(handle);
    });

    runningTask = this;
    const int32_t code = zept_client_run(handle, &engineProgressCallback, &engineResultCallback, &engineErrorCallback);
    runningTask = nullptr;
    {
        std::lock_guard lock(controlMutex);
        runReturned = true;
    }
    controlChanged.notify_all();
    watchdog.join();
    if (!freedByWatchdog) zept_client_free(handle);

    if (code != 0) {
        std::lock_guard lock(keptMutex);
        if (!errorString) errorString = "Other error during measurement";
    }
    return cause;
}

void NativeVylTask::cancel() {
    BaseTask::cancel();
    {
        std::lock_guard lock(controlMutex);
        cancelled = true;
    }
    controlChanged.notify_all();
    {
        std::lock_guard lock(turnMutex);
    }
    turnChanged.notify_all();
}

std::unique_ptr<TaskResult> NativeVylTask::getResult() {
    // The report would show a failed speed test as a finished one without
    // figures: a run that failed reports nothing, as the error callback has
    // told of it already.
    if (!result && (status == TASK_STATUS_ERROR || status == TASK_STATUS_TIMEOUT)) return nullptr;
    auto speedResult = std::make_unique<VylTaskResult>();
    fillBaseResult(speedResult.get());
    if (!result) return speedResult;
    speedResult->error_message = partialFailure;
    auto* speed = dynamic_cast<VylTaskConfiguration*>(configuration);
    if (speed == nullptr) throw TaskException("Configuration is not a vyl task configuration");
    convertSpeedResult(*result, *speed, *speedResult);
    return speedResult;
}

void NativeVylTask::engineProgressCallback(const zept_client_measurement_status_t* status) {
    if (status == nullptr) return;
    // A record proves that the client's run is in progress, so the watchdog may free it.
    if (NativeVylTask* task = runningTask.load()) {
        std::lock_guard lock(task->controlMutex);
        if (!task->clientSeenRunning) {
            task->clientSeenRunning = true;
            task->controlChanged.notify_all();
        }
    }
    if (!vyl::Log::onIntermediateResult) return;

    vyl::IntermediateMeasurementCallback progress;
    progress.currentPhase = "init";
    progress.currentPhaseNum = 0;
    progress.numPhases = 4;
    const float p = status->phase_progress / 100.0F;
    progress.phaseProgress = p;
    progress.totalProgress = status->total_progress / 100.0F;
    {
        std::lock_guard lock(keptMutex);
        switch (status->phase) {
            case ZEPT_CLIENT_PHASE_RTT_TCP:
                progress.currentPhase = "rtt";
                progress.currentPhaseNum = 1;
                progress.phaseProgress = p * 0.5F;
                if (status->rtt_tcp_avg_ns != 0) statusLastRttNs = status->rtt_tcp_avg_ns;
                break;
            case ZEPT_CLIENT_PHASE_RTT_UDP:
                progress.currentPhase = "rtt";
                progress.currentPhaseNum = 1;
                progress.phaseProgress = 0.5F + p * 0.5F;
                break;
            case ZEPT_CLIENT_PHASE_DOWNLINK_TEST:
                progress.currentPhase = "download";
                progress.currentPhaseNum = 2;
                statusLastDlBps = truncatedRate(status->downlink_bps);
                break;
            case ZEPT_CLIENT_PHASE_UPLINK_PRETEST:
                progress.currentPhase = "upload";
                progress.currentPhaseNum = 3;
                progress.phaseProgress = p * 0.5F;
                break;
            case ZEPT_CLIENT_PHASE_UPLINK_TEST:
                progress.currentPhase = "upload";
                progress.currentPhaseNum = 3;
                progress.phaseProgress = 0.5F + p * 0.5F;
                statusLastUlBps = truncatedRate(status->uplink_bps);
                break;
            default:  // initialisation, downlink pretest and any phase this task does not know
                break;
        }
        if (statusLastRttNs) progress.rttAvgNs = *statusLastRttNs;
        if (statusLastDlBps) progress.dlAvgBps = *statusLastDlBps;
        if (statusLastUlBps) progress.ulAvgBps = *statusLastUlBps;
    }
    vyl::Log::onIntermediateResult.invokeIfSet(progress);
}

void NativeVylTask::engineResultCallback(const char* json) {
    if (json == nullptr) return;
    std::lock_guard lock(keptMutex);
    resultJsonString = json;
}

void NativeVylTask::engineErrorCallback(const char* message) {
    if (message == nullptr) return;
    std::lock_guard lock(keptMutex);
    errorString = message;
}

}  // namespace tervane::measurement_library
