#include "service/SysInfoCollector.h"

#include <cmath>

namespace tervane::measurement_library {

namespace {

int64_t nowNs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() * 1000;
}

}  // namespace

SysInfoCollector::~SysInfoCollector() {
    // the worker appends to `info`; it must be gone before `info` is
    sampler.reset();
}

bool SysInfoCollector::start(std::chrono::milliseconds period) {
    if (sampler || info) {
        sampler.reset();
        info.reset();
    }
    info = std::make_unique<SysInfo>();
    sampler = std::make_unique<MacOSSystemInformationService>();
    sampler->start(
        [target = info.get()](std::shared_ptr<InformationCallback> record) {
            if (!record || !record->cpuRam) return;
            const auto& cpuRam = *record->cpuRam;
            if (cpuRam.cpuUsage && std::isfinite(*cpuRam.cpuUsage)) {
                target->cpuUsage.push_back({*cpuRam.cpuUsage, nowNs()});
            }
            if (cpuRam.ramUsage && std::isfinite(*cpuRam.ramUsage)) {
                target->ramUsage.push_back({*cpuRam.ramUsage, nowNs()});
            }
        },
        period);
    return true;
}

std::unique_ptr<SysInfo> SysInfoCollector::stop() {
    if (sampler) {
        sampler->stop();
        sampler.reset();
    }
    if (!info) info = std::make_unique<SysInfo>();
    info->activeInterface = NetworkHelper::getActiveInterface();
    return std::move(info);
}

}  // namespace tervane::measurement_library
