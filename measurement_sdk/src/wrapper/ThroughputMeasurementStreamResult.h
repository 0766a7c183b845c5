#pragma once

// One throughput sample of one stream.

#include <cstdint>

#include "wrapper/Property.h"

namespace tervane::wrapper {

class ThroughputMeasurementStreamResult {
    VYL_WRAPPER_PROPERTY(std::uint16_t, streamId, setStreamId);
    VYL_WRAPPER_PROPERTY(std::uint64_t, relativeTimeNs, setRelativeTimeNs);
    VYL_WRAPPER_PROPERTY(std::uint64_t, bytes, setBytes);
};

}  // namespace tervane::wrapper
