#pragma once

// Small whole-file reads for the kernel's text files. Plain POSIX calls: the
// samplers read several of these files every second.

#include <cstdint>
#include <optional>
#include <string>

namespace tervane::platform::detail {

// The file's contents, or the errno of the step that failed.
struct FileText {
    std::string text;
    int error = 0;
    bool ok() const { return error == 0; }
};

FileText readFile(const std::string& path);

// A decimal unsigned number with optional surrounding blanks; empty otherwise.
std::optional<uint64_t> parseUnsigned(const std::string& text);

}  // namespace tervane::platform::detail
