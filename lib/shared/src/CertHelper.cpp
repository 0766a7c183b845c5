#include "shared/certhelper/CertHelper.h"

#include "Hex.h"

namespace shared::certhelper {

std::string CertHelper::bytes_to_hex_string(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> CertHelper::hex_string_to_bytes(std::string_view text) {
    auto decoded = detail::decodeHex(text);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

}  // namespace shared::certhelper
