#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shared::detail {

// Base64 with "=" padding in the URL-safe alphabet (RFC 4648, section 5).
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);

// Strict decoding of the standard alphabet (RFC 4648, section 4): the length is a multiple of
// four, padding appears only at the end, and the bits after the last byte are zero, so that a
// decoded text encodes back to itself. Anything else gives no value. OpenSSL decodes; what its
// decoder takes besides (stray bits after the last byte, white space around the text, "="
// inside it) is refused here.
std::optional<std::vector<std::uint8_t>> base64StandardDecode(std::string_view text);

}  // namespace shared::detail
