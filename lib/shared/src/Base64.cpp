#include "Base64.h"

#include <array>

namespace shared::detail {

namespace {

constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> standardValues() {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k) {
        values[static_cast<unsigned char>(alphabet[k])] = static_cast<std::int8_t>(k);
    }
    return values;
}

constexpr auto standard = standardValues();

}  // namespace

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t k = 0;
    for (; k + 3 <= bytes.size(); k += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[k]} << 16) | (std::uint32_t{bytes[k + 1]} << 8) | bytes[k + 2];
        out += urlAlphabet[(group >> 18) & 63];
        out += urlAlphabet[(group >> 12) & 63];
        out += urlAlphabet[(group >> 6) & 63];
        out += urlAlphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - k;
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{bytes[k]} << 16;
        out += urlAlphabet[(group >> 18) & 63];
        out += urlAlphabet[(group >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t{bytes[k]} << 16) | (std::uint32_t{bytes[k + 1]} << 8);
        out += urlAlphabet[(group >> 18) & 63];
        out += urlAlphabet[(group >> 12) & 63];
        out += urlAlphabet[(group >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64StandardDecode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t k = 0; k < text.size(); k += 4) {
        const bool lastGroup = k + 4 == text.size();
        std::size_t padding = 0;
        if (lastGroup) {
            padding = text[k + 3] == '=' ? (text[k + 2] == '=' ? 2 : 1) : 0;
        }
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4 - padding; ++j) {
            const std::int8_t value = standard[static_cast<unsigned char>(text[k + j])];
            if (value < 0) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        group <<= 6 * padding;
        // Bits below the last whole byte must be zero in a canonical encoding.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        }
        if (padding < 1) {
            bytes.push_back(static_cast<std::uint8_t>(group));
        }
    }
    return bytes;
}

}  // namespace shared::detail
