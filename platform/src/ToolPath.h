#pragma once

#include <optional>
#include <string>
#include <vector>

// Where the stand-ins for the desktop platform's command-line tools live, and
// the environment under which the measurement library starts its children so
// that those stand-ins are found first.
namespace tervane::platform {

// The directory that holds the stand-in tools: the value of VYL_PLATFORM_BIN
// when it is set and not empty, else the directory the build copied them to.
std::string toolDirectory();

// A child environment made from `base` (entries of the form NAME=value): every
// entry kept in order, with PATH set to the tool directory followed by base's
// PATH, or by the system's default search path when base has no PATH.
std::vector<std::string> childEnvironment(const std::vector<std::string>& base);

// As above, from the environment of the running process at the time of the call.
std::vector<std::string> childEnvironment();

// The value of PATH in `environment`; empty when there is none.
std::string searchPath(const std::vector<std::string>& environment);

// The first executable regular file called `name` in the directories of
// `path` (colon-separated; an empty entry is the current directory, as for
// execvp). Empty when there is none or when `name` contains a slash.
std::optional<std::string> findOnSearchPath(const std::string& name, const std::string& path);

}  // namespace tervane::platform
