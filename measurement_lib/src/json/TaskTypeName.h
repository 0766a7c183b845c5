#pragma once

#include <string_view>

namespace tervane::measurement_library {

// How a task-type text ("qostest", "objective_task_type") selects a row of a
// dispatch table: whole names without regard to letter case, the measurement
// kit's "MKIT_" prefix with case.
enum class TaskTypeMatch { WholeNameIgnoringCase, PrefixWithCase };

// iequals under the default std::locale: equal lengths, letters in either case.
bool matchesTaskType(std::string_view text, std::string_view name, TaskTypeMatch match);

}  // namespace tervane::measurement_library
