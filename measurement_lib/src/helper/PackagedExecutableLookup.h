#pragma once

// Copies of external programs packaged with the application, found near the
// running executable. Runs on the caller's thread; looks at the file system only.

#include <filesystem>
#include <optional>
#include <string>

namespace tervane::measurement_library {

class PackagedExecutableLookup {
public:
    // CommandLineHelper::getProgramLocation.
    static std::filesystem::path programLocation();
    // CommandLineHelper::findPackagedExecutable, both forms.
    static std::optional<std::string> find(const std::string& name);
    static std::optional<std::string> find(const std::string& name, const std::filesystem::path& directory);
};

}  // namespace tervane::measurement_library
