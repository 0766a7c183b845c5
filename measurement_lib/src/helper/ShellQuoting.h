#pragma once

// The quoting of the two shell passes a command line takes (see
// CommandLineHelper): the launcher's words for "/bin/sh -c", and the one
// literal word an outside value becomes for the inner shell. Stateless.

#include <string>

namespace tervane::measurement_library {

class ShellQuoting {
public:
    // One word of the line that "/bin/sh -c" reads: double quotes escaped, the
    // whole enclosed in double quotes when it holds a blank or a line break.
    static std::string launcherWord(const std::string& text);

    // CommandLineHelper::quoteArgument.
    static std::string quoteArgument(const std::string& value);
};

}  // namespace tervane::measurement_library
