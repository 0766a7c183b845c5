#pragma once

// The files the tool peers (dnsmasq, nginx) write for their programs: all in
// one temporary directory that the peer made and removes again.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tervane::testing::peer_files {

inline std::filesystem::path makeDirectory(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory " + pattern);
    }
    return pattern;
}

inline void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

inline std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A value written into a program's configuration must not end its line.
inline std::string oneLine(const std::string& value) {
    if (value.find_first_of("\n\r") != std::string::npos) {
        throw std::invalid_argument("a configuration value holds a line break: " + value);
    }
    return value;
}

}  // namespace tervane::testing::peer_files
