#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tervane::measurement_library {

// Keeps track of the temporary files and folders this process made, so that
// clean-up removes exactly those and never anything another program owns.
// Thread-safe.
class TemporaryFileHelper {
public:
    // Makes a new, empty folder "<prefix>XXXXXX" in the system's temporary
    // folder and registers it. Throws std::filesystem::filesystem_error on failure.
    static std::filesystem::path createTemporaryDirectory(const std::string& prefix);

    // Registers a file or folder that this process created.
    static void registerPath(const std::filesystem::path& path);

    static std::vector<std::filesystem::path> registeredPaths();

    // Removes the registered paths that `select` accepts (all when empty) and
    // forgets them. Returns the ones that could not be removed; they stay registered.
    static std::vector<std::filesystem::path> removeRegistered(
        const std::function<bool(const std::filesystem::path&)>& select = {});
};

}  // namespace tervane::measurement_library
