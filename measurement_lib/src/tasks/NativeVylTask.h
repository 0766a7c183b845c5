#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tasks/BaseTask.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/ZeptMeasurementResult.h"
#include "zept_client.h"

namespace tervane::measurement_library {

// The speed test as a task: runs one measurement of the speed-test client
// through its flat interface on the calling pool thread, turns the client's
// progress records into intermediate results of the callback hub, and keeps
// the result document for getResult.
//
// Liveness: doRunTask blocks its pool thread for the whole speed test, at most
// the configuration's time-out (counted from its start, the wait for its turn
// included). A stop (cancel) or the time-out stops the running measurement by
// freeing the client from a watchdog thread; that free waits until the client
// has been seen running (its first progress record), since a handle freed
// before the client's run has started would be used after its release.
//
// The flat interface's callbacks carry no context, so the values they keep are
// process-wide: speed tasks take turns, one measurement at a time in the
// process, and each run empties the kept values first.
class NativeVylTask : public BaseTask {
public:
    NativeVylTask();
    ~NativeVylTask() override;

    static constexpr const char* taskName = "NATIVE_VYL";

    // True for a non-null VylTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "NATIVE_VYL", configured with `configuration`.
    static std::unique_ptr<BaseTask> createInstance(TaskConfiguration* configuration);

    // TaskException: no or another configuration, no credentials, a client
    // that cannot be created, a failed or stopped measurement, a measurement
    // in which no enabled phase gave figures (the error callback names the
    // phases and their failures);
    // TaskTimeoutException "TIMEOUT": the time-out passed. A result document
    // that is not a JSON object lets the reader's exception through.
    void doRunTask() override;

    // A VylTaskResult, its figures only after a successful run; null after a
    // run that failed or timed out and had no earlier success. After a run in
    // which some enabled phases gave no figures, the figures of the others,
    // and error_message names the phases that failed. A stream key of
    // the document that is no number lets the conversion's exception through.
    std::unique_ptr<TaskResult> getResult() override;

    // Stops a running measurement, or the wait for its turn; any thread.
    void cancel() override;

    // The flat interface's callbacks; the pointers are valid only during the call.
    // Each progress record becomes one intermediate result; its isPretest stays
    // false: the pretests show as phase "init" and the first half of "upload".
    static void engineProgressCallback(const zept_client_measurement_status_t* status);
    static void engineResultCallback(const char* json);
    static void engineErrorCallback(const char* message);

    // The client's configuration record for `configuration`. The texts point
    // into `configuration`; an empty access token is left out (null).
    static zept_client_config_t configRecord(const VylTaskConfiguration& configuration);

    // The values kept for the current run, guarded by keptMutex.
    static std::mutex keptMutex;
    static std::optional<std::string> resultJsonString;
    static std::optional<std::string> errorString;
    static std::optional<uint64_t> statusLastRttNs;
    static std::optional<uint64_t> statusLastDlBps;
    static std::optional<uint64_t> statusLastUlBps;

private:
    enum class StopCause { none, stopped, timedOut };

    // Runs the client once; returns why it was stopped, if it was.
    StopCause runClient(zept_client_t* handle, std::chrono::steady_clock::time_point deadline);
    void failWith(const std::string& message);

    std::shared_ptr<ZeptMeasurementResult> result;
    // The phases of the last run that gave no figures, when others did.
    std::optional<std::string> partialFailure;

    // Between doRunTask, its watchdog, cancel and the progress callback.
    std::mutex controlMutex;
    std::condition_variable controlChanged;
    std::atomic<bool> cancelled{false};
    bool clientSeenRunning = false;
    bool runReturned = false;
};

}  // namespace tervane::measurement_library
