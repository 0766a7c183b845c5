#pragma once

// One system-information sample and the time-stamped values a measurement keeps
// of the samples.

#include <cstdint>
#include <optional>
#include <string>

namespace tervane::measurement_library {

// Made fresh for each sampling period and handed on as a shared pointer; the
// sampler does not touch a record after it has passed it on.
struct InformationCallback {
    struct CpuRam {
        std::optional<float> cpuUsage;  // share of CPU time in use since the previous sample, 0.0 to 1.0
        std::optional<float> ramUsage;  // share of physical memory in use, 0.0 to 1.0
    };
    struct Traffic {
        std::optional<uint64_t> rxBytes;  // received on the active interface since the previous sample
        std::optional<uint64_t> txBytes;  // sent on the active interface since the previous sample
    };

    std::optional<CpuRam> cpuRam;
    std::optional<Traffic> traffic;
    std::optional<int32_t> networkTypeId;  // 98, 99 or 105
    std::optional<std::string> providerName;
    std::optional<std::string> networkTypeName;  // "LAN", "WLAN" or "CELLULAR"
};

struct PointInTimeValue {
    float value = 0;
    // Nanoseconds; the sampler stores wall-clock time since the epoch, the
    // report time since the start of the measurement.
    int64_t relative_time_ns = 0;
};

}  // namespace tervane::measurement_library
