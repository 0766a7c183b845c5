#pragma once

// Keeps the CPU and memory series of one measurement, sampled by its own
// sampler between start and stop. Both are called from the measurement thread;
// the series grow on the sampler's worker and are handed out only after stop
// has joined it.

#include <chrono>
#include <memory>
#include <vector>

#include "helper/NetworkHelper.h"
#include "service/InformationCallback.h"
#include "service/system/MacOSSystemInformationService.h"

namespace tervane::measurement_library {

struct SysInfo {
    std::unique_ptr<Interface> activeInterface;
    std::vector<PointInTimeValue> cpuUsage;  // relative_time_ns: wall-clock ns since the epoch
    std::vector<PointInTimeValue> ramUsage;
};

class SysInfoCollector {
public:
    SysInfoCollector() = default;
    ~SysInfoCollector();
    SysInfoCollector(const SysInfoCollector&) = delete;
    SysInfoCollector& operator=(const SysInfoCollector&) = delete;

    // Discards a collection under way and begins a new one.
    bool start(std::chrono::milliseconds period);
    // Ends the collection and hands out what it gathered, with the active
    // interface as it is now. Takes up to one period plus one sample.
    std::unique_ptr<SysInfo> stop();

private:
    std::unique_ptr<MacOSSystemInformationService> sampler;
    std::unique_ptr<SysInfo> info;
};

}  // namespace tervane::measurement_library
