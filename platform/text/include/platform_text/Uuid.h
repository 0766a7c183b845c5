#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tervane::platform::text {

using UuidBytes = std::array<std::uint8_t, 16>;

// The 16 bytes of a UUID in its hyphenated text form, 8-4-4-4-12 hexadecimal digits of either
// case with nothing around them; empty for any other text.
std::optional<UuidBytes> parseUuidText(std::string_view text) noexcept;

inline bool isUuidText(std::string_view text) noexcept { return parseUuidText(text).has_value(); }

}  // namespace tervane::platform::text
