#pragma once

#include <string>

#include "StartMeasurementParameters.h"

namespace tervane::measurement_library {

// The user interface's start request from its JSON text (lowerCamelCase keys).
// Absent keys keep their defaults; a present key of the wrong kind throws,
// except for the optional members, which then stay empty.
StartMeasurementParameters parseStartMeasurementParameters(const std::string& text);

}  // namespace tervane::measurement_library
