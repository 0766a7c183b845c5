#include "Hex.h"

#include <cstdio>
#include <string>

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

Expected<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return fail("Odd number of digits");
    }
    // One pass that checks and decodes: the errors name the first character that is no digit
    // and its position.
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int value = tervane::platform::text::hexDigitValue(text[i]);
        if (value < 0) {
            return fail("Invalid character " + characterLiteral(text[i]) + " at position " + std::to_string(i));
        }
        bytes[i / 2] = static_cast<std::uint8_t>((bytes[i / 2] << 4) | value);
    }
    return bytes;
}

}  // namespace shared::detail
