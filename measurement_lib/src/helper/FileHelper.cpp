#include "helper/FileHelper.h"

#include <filesystem>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "helper/SentryHelper.h"

namespace fs = std::filesystem;

namespace tervane::measurement_library {

namespace {

// The path expressed relative to the current directory, both resolved as far as they exist.
fs::path relativeToCurrentDirectory(const std::string& path) {
    return fs::weakly_canonical(fs::path(path)).lexically_relative(fs::weakly_canonical(fs::current_path()));
}

}  // namespace

bool FileHelper::writeToFile(std::string path, std::string content) {
    try {
        const fs::path relative = relativeToCurrentDirectory(path);
        const fs::file_status status = fs::status(relative);
        if (fs::exists(status) && !fs::is_regular_file(status)) {
            throw std::runtime_error("not a regular file: " + path);
        }
        std::ofstream out(relative, std::ios::out | std::ios::trunc);
        if (!out.is_open()) {
            throw std::runtime_error("could not open file for writing: " + path);
        }
        out << content;
        out.close();
        if (out.fail()) {
            throw std::runtime_error("could not write file: " + path);
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        SentryHelper::captureException(e);
        return false;
    }
}

std::ifstream FileHelper::readFromFileAsStream(std::string path) {
    const fs::path relative = relativeToCurrentDirectory(path);
    const fs::file_status status = fs::status(relative);
    if (!fs::exists(status)) {
        std::cerr << "File: '" << path << "' not found" << std::endl;
        return std::ifstream();
    }
    // A folder cannot be read, and a FIFO or a device would block the caller.
    if (!fs::is_regular_file(status)) {
        std::cerr << "File: '" << path << "' is not a regular file" << std::endl;
        return std::ifstream();
    }
    return std::ifstream(path, std::ios::in | std::ios::binary);
}

std::string FileHelper::readFromFile(std::string path) {
    std::ifstream in = readFromFileAsStream(path);
    if (!in.is_open()) {
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tervane::measurement_library
