#pragma once

// What the host hears of a measurement through the wrapper VylService. Every
// method is optional: one that is left empty is not implemented, and the
// wrapper posts its event as a notification on the default centre instead
// ("intermediate", "full", "qos", "error"; see wrapper/VylService.h).
//
// Fill the methods before the delegate is handed to setDelegate and leave
// them as they are afterwards: the wrapper reads them from its delivery
// threads. Intermediate results, full results and errors are called on the
// threads of the default global queue, possibly at the same time; QoS
// updates on the thread that reported them, one after the other.

#include <functional>
#include <memory>

#include "platform_foundation/Error.h"
#include "platform_foundation/String.h"
#include "wrapper/FullMeasurementResult.h"
#include "wrapper/IntermediateResult.h"

namespace tervane::wrapper {

struct VylServiceDelegate {
    std::function<void(const std::shared_ptr<IntermediateResult>&)> vylServiceDidPublishIntermediateResult;
    std::function<void(const std::shared_ptr<FullMeasurementResult>&)> vylServiceDidFinishMeasurement;
    // The QoS progress document (JSON text).
    std::function<void(const platform::foundation::String&)> vylServiceDidPublishQosUpdate;
    std::function<void(const platform::foundation::Error&)> vylServiceDidFailWithError;
};

}  // namespace tervane::wrapper
