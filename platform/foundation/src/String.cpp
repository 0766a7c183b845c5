#include "platform_foundation/String.h"

#include "platform_text/Utf8.h"

#include <cstring>
#include <ostream>

namespace tervane::platform::foundation {

String String::stringWithUTF8String(const char* text) {
    if (text == nullptr) {
        return String();
    }
    return withUTF8Bytes(std::string_view(text, std::strlen(text)));
}

String String::withUTF8Bytes(std::string_view bytes) {
    if (!text::isValidUtf8(bytes)) {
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
