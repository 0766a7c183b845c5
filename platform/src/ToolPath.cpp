#include "ToolPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace tervane::platform {

namespace {

constexpr const char* pathPrefix = "PATH=";

std::string systemDefaultPath() {
    // confstr gives the path on which the standard utilities are found, which
    // is what a shell would use when PATH is unset.
    const std::size_t length = ::confstr(_CS_PATH, nullptr, 0);
    if (length == 0) {
        return "/usr/bin:/bin";
    }
    std::string value(length, '\0');
    ::confstr(_CS_PATH, value.data(), length);
    value.resize(length - 1);
    return value;
}

bool isPathEntry(const std::string& entry) {
    return entry.rfind(pathPrefix, 0) == 0;
}

}  // namespace

std::string toolDirectory() {
    if (const char* fromEnvironment = std::getenv("VYL_PLATFORM_BIN");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fromEnvironment;
    }
    return VYL_PLATFORM_BIN_DIR;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& base) {
    std::vector<std::string> result;
    result.reserve(base.size() + 1);
    std::optional<std::string> inheritedPath;
    for (const auto& entry : base) {
        if (isPathEntry(entry)) {
            // A repeated PATH is ambiguous for the child; the first one is what getenv would give.
            if (!inheritedPath) {
                inheritedPath = entry.substr(std::string(pathPrefix).size());
            }
            continue;
        }
        result.push_back(entry);
    }
    std::string path = toolDirectory();
    path += ':';
    path += inheritedPath ? *inheritedPath : systemDefaultPath();
    result.push_back(pathPrefix + path);
    return result;
}

std::vector<std::string> childEnvironment() {
    std::vector<std::string> base;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        base.emplace_back(*entry);
    }
    return childEnvironment(base);
}

std::string searchPath(const std::vector<std::string>& environment) {
    for (const auto& entry : environment) {
        if (isPathEntry(entry)) {
            return entry.substr(std::string(pathPrefix).size());
        }
    }
    return {};
}

std::optional<std::string> findOnSearchPath(const std::string& name, const std::string& path) {
    if (name.empty() || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = path.find(':', begin);
        const std::string_view directory =
            std::string_view(path).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        std::string candidate(directory.empty() ? std::string_view(".") : directory);
        candidate += '/';
        candidate += name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            return std::nullopt;
        }
        begin = end + 1;
    }
}

}  // namespace tervane::platform
