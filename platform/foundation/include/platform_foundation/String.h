#pragma once

// A nullable string, the role NSString* plays across the host-facing classes:
// either nil or a text that is valid UTF-8. Every way in checks the bytes, so
// `stringWithUTF8String` of a malformed text gives nil, as on the desktop
// platform; `UTF8String` of nil gives a null pointer.
//
// Value type; immutable after construction; safe to share between threads.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tervane::platform::foundation {

class String {
public:
    // nil.
    String() noexcept = default;
    String(std::nullptr_t) noexcept {}

    // stringWithUTF8String: a NUL-terminated text; nil for a null pointer or
    // malformed UTF-8.
    static String stringWithUTF8String(const char* text);
    // initWithBytes:length:encoding: with UTF-8: exactly these bytes.
    static String withUTF8Bytes(std::string_view bytes);
    // stringWithCString:encoding: with defaultCStringEncoding. Here, as in
    // the Linux C library's UTF-8 locales, the default C-string encoding is
    // UTF-8, so a text that does not decode gives nil.
    static String stringWithCString(const char* text);
    // A literal or other text known to be valid; still checked.
    static String fromStdString(const std::string& text) { return withUTF8Bytes(text); }

    bool isNil() const noexcept { return !text_.has_value(); }
    explicit operator bool() const noexcept { return text_.has_value(); }

    // The text as a NUL-terminated C string; nullptr for nil. Valid as long as
    // this object lives unchanged.
    const char* UTF8String() const noexcept { return text_ ? text_->c_str() : nullptr; }

    // The text; the empty string for nil.
    const std::string& str() const noexcept;
    const std::optional<std::string>& optional() const noexcept { return text_; }

    // nil equals nil only.
    friend bool operator==(const String& a, const String& b) = default;

private:
    explicit String(std::string text) : text_(std::move(text)) {}

    std::optional<std::string> text_;
};

// Prints the text, or "(null)" for nil.
std::ostream& operator<<(std::ostream& out, const String& text);

}  // namespace tervane::platform::foundation
