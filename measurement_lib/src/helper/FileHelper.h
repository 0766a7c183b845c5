#pragma once

#include <fstream>
#include <string>

namespace tervane::measurement_library {

// Whole-file reads and writes of the agent-identifier, control-document and
// run-configuration files. Relative paths are taken from the current directory.
class FileHelper {
public:
    // Writes `content` as the whole file. False when the file could not be
    // opened or written, the path could not be resolved, or it names
    // something other than a regular file.
    static bool writeToFile(std::string path, std::string content);

    // The file's bytes unchanged; empty (and a "not found" line on stderr) when it does not exist,
    // empty (and a "not a regular file" line) for a folder, a FIFO or a device, which are never opened.
    static std::string readFromFile(std::string path);

    // A stream on the file, or one that is not open when the file does not exist.
    static std::ifstream readFromFileAsStream(std::string path);
};

}  // namespace tervane::measurement_library
