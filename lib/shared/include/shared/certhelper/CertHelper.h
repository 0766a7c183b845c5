#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shared::certhelper {

struct CertHelper {
    // Lower-case, two digits per byte.
    static std::string bytes_to_hex_string(std::span<const std::uint8_t> bytes);
    // Digits of either case, two per byte; no value for an odd length or a non-hex pair.
    static std::optional<std::vector<std::uint8_t>> hex_string_to_bytes(std::string_view text);
};

}  // namespace shared::certhelper
