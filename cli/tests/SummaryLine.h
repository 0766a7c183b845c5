#pragma once

// Test support: vyl-measure's per-task summary, read back the way a user reads it.

#include <optional>
#include <sstream>
#include <string>

namespace tervane::testing {

// The rest of the summary line of the task labelled `label` ("CMD 7000", "SPEED"), or nothing
// when the summary has no such line.
inline std::optional<std::string> outcomeOf(const std::string& output, const std::string& label) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  " + label + " ", 0) != 0) continue;
        const auto text = line.find_first_not_of(' ', label.size() + 2);
        return text == std::string::npos ? std::string() : line.substr(text);
    }
    return std::nullopt;
}

}  // namespace tervane::testing
