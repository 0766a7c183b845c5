#include "helper/ShellQuoting.h"

#include <stdexcept>

namespace tervane::measurement_library {

std::string ShellQuoting::launcherWord(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size() + 2);
    for (const char c : text) {
        if (c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    // A line break counts as a blank here: unenclosed, the first shell would
    // run what follows it as a command of its own.
    if (text.find_first_of(" \t\n") != std::string::npos) {
        return '"' + escaped + '"';
    }
    return escaped;
}

std::string ShellQuoting::quoteArgument(const std::string& value) {
    if (value.find('\0') != std::string::npos) {
        throw std::invalid_argument("a command-line argument cannot contain a NUL character");
    }
    // For the inner shell: single quotes, in which nothing is special; a single
    // quote ends them, is written escaped, and opens them again.
    std::string forInnerShell = "'";
    for (const char c : value) {
        if (c == '\'') {
            forInnerShell += "'\\''";
        } else {
            forInnerShell += c;
        }
    }
    forInnerShell += '\'';
    // For the first shell, which reads the whole command inside double quotes:
    // there only these three keep a meaning (double quotes are escaped by the launcher).
    std::string quoted;
    quoted.reserve(forInnerShell.size() + 8);
    for (const char c : forInnerShell) {
        if (c == '\\' || c == '$' || c == '`') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted;
}

}  // namespace tervane::measurement_library
