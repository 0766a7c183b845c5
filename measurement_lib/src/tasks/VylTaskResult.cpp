#include "tasks/VylTaskResult.h"

namespace tervane::measurement_library {

VylTaskResult::~VylTaskResult() = default;

}  // namespace tervane::measurement_library
