#pragma once

// The download or the upload part of a speed test's result; bytes, times in
// ns, throughputs in bit/s.

#include <cstdint>

#include "wrapper/ConnectionStreamInfoParameter.h"
#include "wrapper/Property.h"
#include "wrapper/ThroughputMeasurementStreamResult.h"

namespace tervane::wrapper {

class ThroughputMeasurementResult {
    VYL_WRAPPER_PROPERTY(std::uint64_t, bytes, setBytes);
    VYL_WRAPPER_PROPERTY(std::uint64_t, bytesIncludingSlowStart, setBytesIncludingSlowStart);
    VYL_WRAPPER_PROPERTY(std::uint64_t, durationNs, setDurationNs);
    VYL_WRAPPER_PROPERTY(std::uint64_t, pretestDurationNs, setPretestDurationNs);
    VYL_WRAPPER_PROPERTY(std::uint64_t, relativeStartTimeNs, setRelativeStartTimeNs);
    VYL_WRAPPER_PROPERTY(std::uint64_t, bps, setBps);
    VYL_WRAPPER_PROPERTY(std::uint64_t, bpsIncludingSlowStart, setBpsIncludingSlowStart);
    // nil when there is no sample.
    VYL_WRAPPER_PROPERTY(ObjectArray<ThroughputMeasurementStreamResult>, rawData, setRawData);
    // With the server result texts; nil when there is no connection.
    VYL_WRAPPER_PROPERTY(ObjectArray<ConnectionStreamInfoParameter>, connectionInfoList, setConnectionInfoList);
};

}  // namespace tervane::wrapper
