#pragma once

#include <Poco/DateTime.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StartMeasurementParameters.h"
#include "helper/CommandLineHelper.h"
#include "service/RunTaskConfigurations.h"
#include "tasks/TransparentJsonResult.h"

namespace Poco {
class Logger;
}

namespace tervane::measurement_library {

class RunnerConfiguration;
class TaskConfiguration;
class TaskRunner;
struct LmapControlDto;
struct LmapReportDto;
struct MeasurementResultResponse;
template <class T>
struct ApiResponse;

// Runs one whole measurement: applies the run configuration, obtains the
// control document (registering the agent on the way; ControlDocumentLoader),
// turns it into tasks, runs them by concurrency group while sampling CPU and
// memory, and posts the LMAP report (MeasurementReportBuilder) to the collector.
//
// One measurement at a time: a second call while one is in progress (from its
// first step to its last) is refused. `stop` may come from any thread at any
// moment of a run; the run then starts no further task and posts nothing, even
// when the stop arrives while the agent registers or the document loads.
// `executeFullMeasurement` blocks its caller for the whole run.
class MeasurementExecutorService {
public:
    MeasurementExecutorService();
    ~MeasurementExecutorService();

    static MeasurementExecutorService* get(RunnerConfiguration* configuration = nullptr);

    // The collector's answer, or null (stopped, refused, or no answer).
    // Throws std::runtime_error when no document or no task came out of it.
    std::unique_ptr<ApiResponse<MeasurementResultResponse>> executeFullMeasurement(
        RunnerConfiguration& configuration, bool applyConfiguration, bool reloadLmapControlDto,
        bool allowRegistration);

    void configure(RunnerConfiguration& configuration);
    void loadLmapControlDto(RunnerConfiguration& configuration, bool allowRegistration,
                            bool reloadLmapControlDto) const;

    // The run's task configurations, made from `document` and owned by the
    // result; the document is left as it was. Writes the QoS control server
    // into `runnerConfiguration`.
    RunTaskConfigurations parseIntoTaskConfiguration(const LmapControlDto& document) const;
    // Only the QoS objectives of the QOS actions of the first schedule that
    // `startEvent` starts, unfiltered and in their own groups.
    RunTaskConfigurations parseIntoTaskConfiguration(const LmapControlDto& document,
                                                     const std::string& startEvent) const;

    std::unique_ptr<ApiResponse<MeasurementResultResponse>> executeMeasurements(
        RunnerConfiguration& configuration, std::vector<TaskConfiguration*> configurations, std::string collectorUrl,
        TransparentJsonResult extraData);

    // No further task starts, running ones are asked to stop (the speed test
    // does), and the outside measurement programs of the run are killed
    // (ProbeHelper::killAllExternalPrograms): their process groups, which it
    // returns. Other running tasks run to their end. Any thread.
    std::vector<RunningProcessGroup> stop();

    // True from the moment the run's report starts on its way to the
    // collector until the run ends: a stop then no longer keeps it from
    // being posted.
    bool reportPostStarted() const { return reportPostStarted_.load(); }

    // UTC "%Y-%m-%dT%H:%M:%S", no fraction and no zone letter.
    std::string formatDateTimeWithoutTimezone(Poco::DateTime time) const;

    std::shared_ptr<StartMeasurementParameters> startMeasurementParameters;
    RunnerConfiguration* runnerConfiguration = nullptr;

private:
    class RunClaim;

    bool stopped() const;
    // Logs the report when asked to and posts it to the collector of the run.
    std::unique_ptr<ApiResponse<MeasurementResultResponse>> postReport(RunnerConfiguration& configuration,
                                                                       LmapReportDto& report,
                                                                       const std::string& collectorUrl);

    Poco::Logger& logger;
    mutable std::mutex slotMutex_;
    std::unique_ptr<TaskRunner> runner_;  // the run slot
    bool runClaimed_ = false;
    std::thread::id claimOwner_;
    std::atomic<bool> wasStopped_{false};
    std::atomic<bool> reportPostStarted_{false};
};

}  // namespace tervane::measurement_library
