#include "Hex.h"

#include <cstdio>

#include "platform_text/Hex.h"

namespace shared::detail {

namespace {

// A quoted character literal. The text comes from outside, so only printable ASCII appears
// as it is; every other byte is written as an escape and never reaches a log line raw.
std::string characterLiteral(char c) {
    switch (c) {
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\0': return "'\\0'";
        default: break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
        return std::string("'") + c + "'";
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "'\\u{%x}'", static_cast<unsigned>(byte));
    return buffer;
}

}  // namespace

// By hand rather than boost::algorithm::unhex: the token's errors name the first offending
// character and its position, which unhex does not tell.
Expected<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return fail("Odd number of digits");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t k = 0; k < text.size(); k += 2) {
        const int high = tervane::platform::text::hexDigitValue(text[k]);
        if (high < 0) {
            return fail("Invalid character " + characterLiteral(text[k]) + " at position " + std::to_string(k));
        }
        const int low = tervane::platform::text::hexDigitValue(text[k + 1]);
        if (low < 0) {
            return fail("Invalid character " + characterLiteral(text[k + 1]) + " at position " +
                        std::to_string(k + 1));
        }
        bytes.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return bytes;
}

}  // namespace shared::detail
