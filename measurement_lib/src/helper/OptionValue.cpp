#include "helper/OptionValue.h"

#include <charconv>

#include "tasks/TaskException.h"

namespace tervane::measurement_library {

std::optional<std::uint64_t> OptionValue::parse(std::string_view text, Range range) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < range.low || value > range.high) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint16_t> OptionValue::parsePort(std::string_view text) {
    if (const auto value = parse(text, port)) {
        return static_cast<std::uint16_t>(*value);
    }
    return std::nullopt;
}

std::uint16_t OptionValue::requirePort(std::string_view name, std::string_view text) {
    if (const auto value = parsePort(text)) {
        return *value;
    }
    throw TaskException(*refusal(name, text, port));
}

std::optional<std::string> OptionValue::refusal(std::string_view name, std::string_view text, Range range) {
    if (parse(text, range)) {
        return std::nullopt;
    }
    return "option " + std::string(name) + ": '" + std::string(text) + "' is not a whole number from " +
           std::to_string(range.low) + " to " + std::to_string(range.high);
}

}  // namespace tervane::measurement_library
