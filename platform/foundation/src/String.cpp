#include "platform_foundation/String.h"

#include <cstring>
#include <ostream>

namespace tervane::platform::foundation {

bool isValidUtf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) {
            return false;
        }
        if (p[1] < low || p[1] > high) {
            return false;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

String String::stringWithUTF8String(const char* text) {
    if (text == nullptr) {
        return String();
    }
    return withUTF8Bytes(std::string_view(text, std::strlen(text)));
}

String String::withUTF8Bytes(std::string_view bytes) {
    if (!isValidUtf8(bytes)) {
        return String();
    }
    return String(std::string(bytes));
}

String String::stringWithCString(const char* text) {
    return stringWithUTF8String(text);
}

const std::string& String::str() const noexcept {
    static const std::string empty;
    return text_ ? *text_ : empty;
}

std::ostream& operator<<(std::ostream& out, const String& text) {
    return out << (text.isNil() ? std::string_view("(null)") : std::string_view(text.str()));
}

}  // namespace tervane::platform::foundation
