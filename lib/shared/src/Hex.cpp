#include "Hex.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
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
    // OpenSSL's reader says only that a text is no hex, not where: the token's errors name
    // the first character that is no digit and its position.
    const auto bad = std::find_if(text.begin(), text.end(),
                                  [](char c) { return tervane::platform::text::hexDigitValue(c) < 0; });
    if (bad != text.end()) {
        return fail("Invalid character " + characterLiteral(*bad) + " at position " +
                    std::to_string(bad - text.begin()));
    }
    std::vector<std::uint8_t> bytes(text.size() / 2);
    if (bytes.empty()) {
        return bytes;
    }
    const std::string digits(text);  // NUL-terminated, as OpenSSL reads it
    std::size_t written = 0;
    if (OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &written, digits.c_str(), '\0') != 1 ||
        written != bytes.size()) {
        ERR_clear_error();
        return fail("Invalid hex text");
    }
    return bytes;
}

}  // namespace shared::detail
