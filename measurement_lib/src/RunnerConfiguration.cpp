#include "RunnerConfiguration.h"

#include "dto/LmapControlDto.h"

namespace tervane::measurement_library {

RunnerConfiguration::RunnerConfiguration() = default;

RunnerConfiguration::~RunnerConfiguration() = default;

}  // namespace tervane::measurement_library
