#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "shared/Expected.h"

namespace shared::detail {

// Hexadecimal text of either case, two characters per byte. Errors: "Odd number of digits",
// or "Invalid character 'g' at position 4" for the first character that is no hex digit.
Expected<std::vector<std::uint8_t>> decodeHex(std::string_view text);

}  // namespace shared::detail
