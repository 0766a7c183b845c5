#pragma once

// The complete result of a speed test; a part the test did not measure is nil.

#include <memory>

#include "wrapper/Property.h"
#include "wrapper/RoundTripTimeResult.h"
#include "wrapper/ThroughputMeasurementResult.h"

namespace tervane::wrapper {

class FullMeasurementResult {
    VYL_WRAPPER_PROPERTY(bool, wasAborted, setWasAborted);
    VYL_WRAPPER_PROPERTY(std::shared_ptr<RoundTripTimeResult>, rtt, setRtt);
    VYL_WRAPPER_PROPERTY(std::shared_ptr<ThroughputMeasurementResult>, download, setDownload);
    VYL_WRAPPER_PROPERTY(std::shared_ptr<ThroughputMeasurementResult>, upload, setUpload);
};

}  // namespace tervane::wrapper
