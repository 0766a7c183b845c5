#include "platform_text/JsonString.h"

#include "platform_text/Hex.h"
#include "platform_text/Utf8.h"

namespace tervane::platform::text {

void appendJsonString(std::string& out, std::string_view text, InvalidUtf8 invalid) {
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const std::size_t length = utf8SequenceLength(text.substr(at));
            if (length > 0) {
                out.append(text.substr(at, length));
                at += length;
                continue;
            }
            if (invalid == InvalidUtf8::Replace) {
                out += "\xEF\xBF\xBD";
            } else {
                out += "\\x";
                appendHex(out, byte);
            }
            ++at;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    appendHex(out, byte);
                } else {
                    out += c;
                }
        }
        ++at;
    }
    out += '"';
}

}  // namespace tervane::platform::text
