#pragma once

#include <string>
#include <string_view>

namespace shared::detail {

// A quoted text for debug forms: the JSON string literal of the text.
std::string quotedText(std::string_view text);

}  // namespace shared::detail
