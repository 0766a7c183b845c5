#include "shared/certhelper/CertHelper.h"

#include "Hex.h"
#include "platform_text/Hex.h"

namespace shared::certhelper {

std::string CertHelper::bytes_to_hex_string(std::span<const std::uint8_t> bytes) {
    return tervane::platform::text::toHex(bytes);
}

std::optional<std::vector<std::uint8_t>> CertHelper::hex_string_to_bytes(std::string_view text) {
    auto decoded = detail::decodeHex(text);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

}  // namespace shared::certhelper
