#include "tasks/TaskConfiguration.h"

#include <utility>

namespace tervane::measurement_library {

TaskConfiguration::TaskConfiguration(std::string qostest) : qostest(std::move(qostest)) {}

TaskConfiguration::~TaskConfiguration() = default;

}  // namespace tervane::measurement_library
