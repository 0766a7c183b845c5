#pragma once

#include <string>
#include <string_view>

namespace tervane::platform::text {

// What becomes of a byte that is no part of a well-formed UTF-8 sequence.
enum class InvalidUtf8 {
    Replace,  // U+FFFD: the literal stays JSON
    Escape,   // \xNN: a debug form, readable but no longer JSON
};

// `text` as a JSON string literal, quotes included: '"' and '\' escaped, control characters as
// \b \f \n \r \t or \u00XX, well-formed UTF-8 (characters beyond the BMP too) copied as it is.
void appendJsonString(std::string& out, std::string_view text, InvalidUtf8 invalid = InvalidUtf8::Replace);

}  // namespace tervane::platform::text
