#include "shared/Duration.h"

namespace shared {

namespace {

// Appends "." and the fraction with `width` digits, trailing zeros removed; nothing for 0.
void appendFraction(std::string& out, std::uint64_t fraction, int width) {
    if (fraction == 0) {
        return;
    }
    std::string digits = std::to_string(fraction);
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    while (digits.back() == '0') {
        digits.pop_back();
    }
    out += '.';
    out += digits;
}

}  // namespace

std::string format_duration(std::uint64_t nanos) {
    constexpr std::uint64_t perSecond = 1'000'000'000;
    const std::uint64_t seconds = nanos / perSecond;
    const std::uint64_t below = nanos % perSecond;
    std::string out;
    if (seconds > 0) {
        out = std::to_string(seconds);
        appendFraction(out, below, 9);
        out += "s";
    } else if (below >= 1'000'000) {
        out = std::to_string(below / 1'000'000);
        appendFraction(out, below % 1'000'000, 6);
        out += "ms";
    } else if (below >= 1'000) {
        out = std::to_string(below / 1'000);
        appendFraction(out, below % 1'000, 3);
        out += "\u00b5s";
    } else {
        out = std::to_string(below) + "ns";
    }
    return out;
}

std::string format_duration(Duration duration) {
    const auto count = duration.count();
    if (count < 0) {
        // Magnitude through unsigned arithmetic, so that the smallest value does not overflow.
        return "-" + format_duration(std::uint64_t{0} - static_cast<std::uint64_t>(count));
    }
    return format_duration(static_cast<std::uint64_t>(count));
}

}  // namespace shared
