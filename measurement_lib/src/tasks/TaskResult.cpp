#include "tasks/TaskResult.h"

namespace tervane::measurement_library {

TaskResult::~TaskResult() = default;

}  // namespace tervane::measurement_library
