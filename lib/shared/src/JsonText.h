#pragma once

#include <string>
#include <string_view>

namespace shared::detail {

// A JSON string literal: quotes, backslashes and control characters escaped, everything
// else (UTF-8 included) copied as it is.
void appendJsonString(std::string& out, std::string_view text);

// A quoted text for debug forms, with quotes, backslashes and control characters escaped.
std::string quotedText(std::string_view text);

}  // namespace shared::detail
