#pragma once

// Where the collector stored a measurement.

#include "platform_foundation/String.h"
#include "wrapper/Property.h"

namespace tervane::wrapper {

class MeasurementResultResponse {
    using String = platform::foundation::String;

    VYL_WRAPPER_PROPERTY(String, uuid, setUuid);
    VYL_WRAPPER_PROPERTY(String, openDataUuid, setOpenDataUuid);
    // nil unless the collector's answer names a certified measurement.
    VYL_WRAPPER_PROPERTY(String, certifiedMeasurementUuid, setCertifiedMeasurementUuid);
};

}  // namespace tervane::wrapper
