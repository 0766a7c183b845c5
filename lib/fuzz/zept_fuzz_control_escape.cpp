// Feeds arbitrary bytes to the control escape and to the UTF-8 decoder under it. The escape
// must give well-formed UTF-8 without a control character (C0, DEL, C1), change nothing when
// applied again, and keep every byte of the input that is no control as it was; each sequence
// the decoder takes must be the shortest encoding of a scalar value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform_text/Utf8.h"
#include "shared/ControlEscape.h"

namespace {

using tervane::platform::text::decodeUtf8;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string encoded(char32_t code) {
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

bool isControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string kept;  // the input without its controls and its bytes that are no UTF-8
    for (std::size_t at = 0; at < text.size();) {
        const auto sequence = decodeUtf8(text.substr(at));
        if (!sequence) {
            ++at;
            continue;
        }
        require(sequence->codePoint <= 0x10FFFF);
        require(sequence->codePoint < 0xD800 || sequence->codePoint > 0xDFFF);
        require(encoded(sequence->codePoint) == text.substr(at, sequence->length));
        if (!isControl(sequence->codePoint)) {
            kept.append(text.substr(at, sequence->length));
        }
        at += sequence->length;
    }

    const std::string escaped = shared::escape_control(text);
    require(shared::escape_control(escaped) == escaped);
    std::string printable;  // what the escape kept of the input: all but its "\xNN", "\n", "\r", "\t"
    for (std::size_t at = 0; at < escaped.size();) {
        const auto sequence = decodeUtf8(std::string_view(escaped).substr(at));
        require(sequence && !isControl(sequence->codePoint));
        printable.append(escaped, at, sequence->length);
        at += sequence->length;
    }
    // Every escape is ASCII, so the input's other characters appear in order among the output's.
    std::size_t from = 0;
    for (std::size_t at = 0; at < kept.size();) {
        const auto sequence = decodeUtf8(std::string_view(kept).substr(at));
        const std::string piece = kept.substr(at, sequence->length);
        const std::size_t found = printable.find(piece, from);
        require(found != std::string::npos);
        from = found + piece.size();
        at += sequence->length;
    }
    return 0;
}
