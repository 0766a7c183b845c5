#include "json/TaskTypeName.h"

#include <boost/algorithm/string/predicate.hpp>

namespace tervane::measurement_library {

bool matchesTaskType(std::string_view text, std::string_view name, TaskTypeMatch match) {
    switch (match) {
        case TaskTypeMatch::WholeNameIgnoringCase:
            return boost::algorithm::iequals(text, name);
        case TaskTypeMatch::PrefixWithCase:
            return boost::algorithm::starts_with(text, name);
    }
    return false;
}

}  // namespace tervane::measurement_library
