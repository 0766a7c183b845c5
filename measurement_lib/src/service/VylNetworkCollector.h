#pragma once

// Counts the active interface's traffic while the speed task runs, per speed
// test phase, and writes the counts into the speed task's result.
//
// Threads: onNewTask, onMeasurementStopped and the destructor run on the task
// runner's thread; onSystemInformationCallback on the sampler's worker;
// intermediateMeasurementCallback on whatever thread fires the intermediate
// result (the speed-test engine's threads). While reading, the collector's
// forwarder stands in vyl::Log::onIntermediateResult; every way out puts the
// callback back that was there before. Stopping waits for the sampler's last
// sample (up to one period plus one sample).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/CallbackTypes.h"
#include "service/InformationCallback.h"
#include "service/SystemInformationService.h"
#include "tasks/TaskResult.h"

namespace tervane::measurement_library {

class VylNetworkCollector {
public:
    VylNetworkCollector() = default;
    // A sampler that waits with `sleep` between samples (a test learns from it when a sample
    // has been taken).
    explicit VylNetworkCollector(MacOSSystemInformationService::Sleep sleep);
    ~VylNetworkCollector();
    VylNetworkCollector(const VylNetworkCollector&) = delete;
    VylNetworkCollector& operator=(const VylNetworkCollector&) = delete;

    // Reading starts for the speed task ("VYL" or "NATIVE_VYL", exactly) and
    // stops for any other; returns whether the collector reads now.
    bool onNewTask(const std::string& taskType);
    void startReadingNetInfo();
    void stopReadingNetInfo();

    void onSystemInformationCallback(std::shared_ptr<InformationCallback> info);
    void intermediateMeasurementCallback(const vyl::IntermediateMeasurementCallback& progress);

    // Ends reading and writes the traffic into every speed result.
    void onMeasurementStopped(const std::vector<std::unique_ptr<TaskResult>>& results);

private:
    std::string phase();

    bool reading = false;
    SystemInformationService systemInformationService;

    // Read by the forwarder on other threads; guarded by callbackMutex.
    std::function<void(const vyl::IntermediateMeasurementCallback&)> previousCallback;
    std::mutex callbackMutex;

    // Written by the sampler's worker, or by a caller that feeds samples itself
    // while the worker runs; guarded by countersMutex.
    uint64_t uploadRxBytes = 0;
    uint64_t uploadTxBytes = 0;
    uint64_t downloadRxBytes = 0;
    uint64_t downloadTxBytes = 0;
    uint64_t totalRxBytes = 0;
    uint64_t totalTxBytes = 0;
    std::mutex countersMutex;

    std::string currentPhase;
    std::mutex phaseMutex;
};

}  // namespace tervane::measurement_library
