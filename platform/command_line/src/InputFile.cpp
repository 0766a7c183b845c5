#include "platform_command_line/InputFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tervane::command_line {

std::optional<std::string> unusableInputFile(const std::string& path, const std::string& shown) {
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) {
        return "cannot read " + shown + ": " + std::strerror(errno);
    }
    // A folder opens as a stream that reads nothing: it would pass as an empty file.
    if (S_ISDIR(status.st_mode)) {
        return shown + " is a folder";
    }
    if (!S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "cannot read " + shown + ": " + std::strerror(errno);
    }
    if (in.peek() == std::ifstream::traits_type::eof()) {
        return shown + " is empty";
    }
    return std::nullopt;
}

}  // namespace tervane::command_line
