#include "helper/TemporaryFileHelper.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace tervane::measurement_library {

namespace {

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<fs::path>& registry() {
    static std::vector<fs::path> paths;
    return paths;
}

}  // namespace

fs::path TemporaryFileHelper::createTemporaryDirectory(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("could not create temporary folder", fs::path(pattern),
                                   std::error_code(errno, std::generic_category()));
    }
    registerPath(pattern);
    return pattern;
}

void TemporaryFileHelper::registerPath(const fs::path& path) {
    std::lock_guard lock(registryMutex());
    auto& paths = registry();
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        paths.push_back(path);
    }
}

std::vector<fs::path> TemporaryFileHelper::registeredPaths() {
    std::lock_guard lock(registryMutex());
    return registry();
}

std::vector<fs::path> TemporaryFileHelper::removeRegistered(const std::function<bool(const fs::path&)>& select) {
    std::lock_guard lock(registryMutex());
    std::vector<fs::path> kept;
    std::vector<fs::path> failed;
    for (const auto& path : registry()) {
        if (select && !select(path)) {
            kept.push_back(path);
            continue;
        }
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) {
            failed.push_back(path);
            kept.push_back(path);
        }
    }
    registry() = std::move(kept);
    return failed;
}

}  // namespace tervane::measurement_library
