#include "service/RunTaskConfigurations.h"

#include <algorithm>
#include <utility>

namespace tervane::measurement_library {

RunTaskConfigurations::RunTaskConfigurations() = default;
RunTaskConfigurations::~RunTaskConfigurations() = default;
RunTaskConfigurations::RunTaskConfigurations(RunTaskConfigurations&&) noexcept = default;
RunTaskConfigurations& RunTaskConfigurations::operator=(RunTaskConfigurations&&) noexcept = default;

TaskConfiguration& RunTaskConfigurations::add(std::unique_ptr<TaskConfiguration> configuration) {
    TaskConfiguration& added = *configuration;
    owned_.push_back(std::move(configuration));
    list_.push_back(&added);
    return added;
}

void RunTaskConfigurations::sortByGroup() {
    std::sort(list_.begin(), list_.end(), [](const TaskConfiguration* a, const TaskConfiguration* b) {
        return a->concurrency_group < b->concurrency_group;
    });
}

}  // namespace tervane::measurement_library
