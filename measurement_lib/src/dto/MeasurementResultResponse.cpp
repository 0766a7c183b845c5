#include "dto/MeasurementResultResponse.h"

namespace tervane::measurement_library {

MeasurementResultResponse::~MeasurementResultResponse() = default;

}  // namespace tervane::measurement_library
