#include "shared/ControlEscape.h"

#include <cstdio>

#include "platform_text/Utf8.h"

namespace shared {

namespace {

void append_hex(std::string& out, unsigned int value) {
    char code[5];
    std::snprintf(code, sizeof code, "\\x%02X", value);
    out += code;
}

}  // namespace

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto sequence = tervane::platform::text::decodeUtf8(text.substr(i));
        if (!sequence) {
            append_hex(out, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const char32_t code = sequence->codePoint;
        if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            // C0, DEL and C1: the C1 ones by their code point, as a terminal takes them.
            append_hex(out, static_cast<unsigned int>(code));
        } else {
            out.append(text.substr(i, sequence->length));
        }
        i += sequence->length;
    }
    return out;
}

}  // namespace shared
