#include "tasks/TaskConfiguration.h"

#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace tervane::measurement_library {

TaskConfiguration::TaskConfiguration(std::string qostest) : qostest(std::move(qostest)) {}

TaskConfiguration::~TaskConfiguration() = default;

std::unique_ptr<TaskConfiguration> TaskConfiguration::clone() const {
    if (typeid(*this) != typeid(TaskConfiguration)) {
        throw std::logic_error(std::string("task configuration class without a copy: ") + typeid(*this).name());
    }
    return std::make_unique<TaskConfiguration>(*this);
}

}  // namespace tervane::measurement_library
