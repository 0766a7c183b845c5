#include "helper/OutputWindow.h"

namespace tervane::measurement_library {

std::string OutputWindow::apply(const std::string& text, const std::string& resStart, const std::string& resEnd,
                                bool keepLineBreaks) {
    const std::string_view separator = keepLineBreaks ? "\n" : "";
    bool inside = resStart.empty();
    std::string kept;
    forEachLine(text, [&](std::string_view line) {
        if (!inside) {
            const std::size_t marker = line.find(resStart);
            if (marker == std::string_view::npos) {
                return true;
            }
            kept += line.substr(marker + resStart.size());
            kept += separator;
            inside = true;
            return true;
        }
        if (!resEnd.empty()) {
            if (const std::size_t marker = line.find(resEnd); marker != std::string_view::npos) {
                kept += line.substr(0, marker);
                kept += separator;
                return false;
            }
        }
        kept += line;
        kept += separator;
        return true;
    });
    return kept;
}

}  // namespace tervane::measurement_library
