#pragma once

// Turns the speed-test client's result document into the figures of the speed
// task's result, the decimal texts and lists that the report reads.

#include "tasks/EngineTaskConfigurations.h"
#include "tasks/VylTaskResult.h"
#include "tasks/ZeptMeasurementResult.h"

namespace tervane::measurement_library {

// Sets the server's address, port and encryption from the configuration and
// every part the document holds; a part the document lacks stays empty. Throws
// std::invalid_argument or std::out_of_range for a stream key of "raw_data"
// that does not begin with a 32-bit decimal number.
void convertSpeedResult(const ZeptMeasurementResult& document, const VylTaskConfiguration& configuration,
                        VylTaskResult& result);

}  // namespace tervane::measurement_library
