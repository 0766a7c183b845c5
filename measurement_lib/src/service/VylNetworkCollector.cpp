#include "service/VylNetworkCollector.h"

#include <chrono>
#include <memory>
#include <utility>

#include "service/Log.h"
#include "tasks/VylTaskResult.h"

namespace tervane::measurement_library {

namespace {

bool isSpeedTaskType(const std::string& type) { return type == "VYL" || type == "NATIVE_VYL"; }

}  // namespace

VylNetworkCollector::VylNetworkCollector(MacOSSystemInformationService::Sleep sleep) {
    systemInformationService.platformService = std::make_unique<MacOSSystemInformationService>(std::move(sleep));
}

VylNetworkCollector::~VylNetworkCollector() { stopReadingNetInfo(); }

bool VylNetworkCollector::onNewTask(const std::string& taskType) {
    if (isSpeedTaskType(taskType)) {
        startReadingNetInfo();
    } else if (reading) {
        stopReadingNetInfo();
    }
    return reading;
}

void VylNetworkCollector::startReadingNetInfo() {
    if (reading) return;
    reading = true;
    systemInformationService.platformService->start(
        [this](std::shared_ptr<InformationCallback> info) { onSystemInformationCallback(std::move(info)); },
        std::chrono::milliseconds(1000));

    // Saved before the forwarder goes in, so the forwarder never finds it unset.
    auto previous = vyl::Log::onIntermediateResult.get();
    {
        std::lock_guard lock(callbackMutex);
        previousCallback = std::move(previous);
    }
    vyl::Log::onIntermediateResult = [this](const vyl::IntermediateMeasurementCallback& progress) {
        intermediateMeasurementCallback(progress);
    };
}

void VylNetworkCollector::stopReadingNetInfo() {
    if (!reading) return;
    reading = false;
    systemInformationService.platformService->stop();

    std::function<void(const vyl::IntermediateMeasurementCallback&)> restore;
    {
        std::lock_guard lock(callbackMutex);
        restore = previousCallback;
    }
    // Waits for a forwarder call in progress; only then may the saved callback go.
    vyl::Log::onIntermediateResult = std::move(restore);
    std::lock_guard lock(callbackMutex);
    previousCallback = nullptr;
}

std::string VylNetworkCollector::phase() {
    std::lock_guard lock(phaseMutex);
    return currentPhase;
}

void VylNetworkCollector::onSystemInformationCallback(std::shared_ptr<InformationCallback> info) {
    if (!info || !info->traffic) return;
    const uint64_t rx = info->traffic->rxBytes.value_or(0);
    const uint64_t tx = info->traffic->txBytes.value_or(0);
    const std::string now = phase();
    std::lock_guard lock(countersMutex);
    totalRxBytes += rx;
    totalTxBytes += tx;
    if (now == "init" || now == "download") {
        downloadRxBytes += rx;
        downloadTxBytes += tx;
    } else if (now == "upload") {
        uploadRxBytes += rx;
        uploadTxBytes += tx;
    }
}

void VylNetworkCollector::intermediateMeasurementCallback(const vyl::IntermediateMeasurementCallback& progress) {
    {
        std::lock_guard lock(phaseMutex);
        currentPhase = progress.currentPhase;
    }
    std::function<void(const vyl::IntermediateMeasurementCallback&)> forwardTo;
    {
        std::lock_guard lock(callbackMutex);
        forwardTo = previousCallback;
    }
    if (forwardTo) forwardTo(progress);
}

void VylNetworkCollector::onMeasurementStopped(const std::vector<std::unique_ptr<TaskResult>>& results) {
    stopReadingNetInfo();
    std::lock_guard lock(countersMutex);
    for (const auto& result : results) {
        if (!result || !isSpeedTaskType(result->objective_task_type)) continue;
        auto* speed = dynamic_cast<VylTaskResult*>(result.get());
        if (speed == nullptr) continue;
        if (downloadTxBytes != 0) speed->downloadTraffic = InterfaceTraffic{downloadTxBytes, downloadRxBytes};
        if (uploadRxBytes != 0) speed->uploadTraffic = InterfaceTraffic{uploadTxBytes, uploadRxBytes};
        if (totalTxBytes != 0) speed->totalTraffic = InterfaceTraffic{totalTxBytes, totalRxBytes};
    }
}

}  // namespace tervane::measurement_library
