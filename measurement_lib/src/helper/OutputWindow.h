#pragma once

// The part of a command's standard output that its caller keeps, between a
// start and an end marker, and the walk over the lines of a text. Stateless.

#include <cstddef>
#include <string>
#include <string_view>

namespace tervane::measurement_library {

class OutputWindow {
public:
    // CommandLineHelper::applyOutputWindow.
    static std::string apply(const std::string& text, const std::string& resStart, const std::string& resEnd,
                             bool keepLineBreaks);

    // Calls `function` with each line of `text` (without its "\n"; a last line
    // without one counts too) until it returns false.
    template <typename Function>
    static void forEachLine(std::string_view text, Function&& function) {
        std::size_t position = 0;
        while (position < text.size()) {
            const std::size_t lineBreak = text.find('\n', position);
            if (lineBreak == std::string_view::npos) {
                function(text.substr(position));
                return;
            }
            if (!function(text.substr(position, lineBreak - position))) {
                return;
            }
            position = lineBreak + 1;
        }
    }
};

}  // namespace tervane::measurement_library
