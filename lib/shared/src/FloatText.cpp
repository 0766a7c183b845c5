#include "shared/FloatText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace shared {

namespace {

struct Decimal {
    bool negative = false;
    std::string digits;  // significant digits, no leading or trailing zeros
    int exponent = 0;    // value = d.ddd × 10^exponent
};

// Splits the shortest round-trip scientific form ("-9.4e+01") into sign, digits and exponent.
// Only for finite, non-zero values.
Decimal shortestDecimal(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    Decimal decimal;
    std::size_t pos = 0;
    if (text[pos] == '-') {
        decimal.negative = true;
        ++pos;
    }
    const std::size_t e = text.find('e', pos);
    for (std::size_t i = pos; i < e; ++i) {
        if (text[i] != '.') {
            decimal.digits += text[i];
        }
    }
    while (decimal.digits.size() > 1 && decimal.digits.back() == '0') {
        decimal.digits.pop_back();
    }
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), decimal.exponent);
    return decimal;
}

std::string plain(const Decimal& decimal, bool markWhole) {
    std::string out = decimal.negative ? "-" : "";
    const int length = static_cast<int>(decimal.digits.size());
    const int pointAt = decimal.exponent + 1;  // digits before the decimal point
    if (pointAt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-pointAt), '0');
        out += decimal.digits;
    } else if (pointAt >= length) {
        out += decimal.digits;
        out.append(static_cast<std::size_t>(pointAt - length), '0');
        if (markWhole) {
            out += ".0";
        }
    } else {
        out += decimal.digits.substr(0, static_cast<std::size_t>(pointAt));
        out += '.';
        out += decimal.digits.substr(static_cast<std::size_t>(pointAt));
    }
    return out;
}

}  // namespace

std::string float_to_text(float value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    if (value == 0.0f) {
        return std::signbit(value) ? "-0" : "0";
    }
    return plain(shortestDecimal(value), false);
}

std::string float_to_json(float value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    if (value == 0.0f) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    const Decimal decimal = shortestDecimal(value);
    if (decimal.exponent >= -5 && decimal.exponent <= 15) {
        return plain(decimal, true);
    }
    std::string out = decimal.negative ? "-" : "";
    out += decimal.digits[0];
    if (decimal.digits.size() > 1) {
        out += '.';
        out += decimal.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(decimal.exponent);
    return out;
}

}  // namespace shared
