#include "Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace shared::detail {

namespace {

// Whole groups of three bytes, so that the pieces' encodings join into the whole one; well
// below the int that OpenSSL takes as a length.
constexpr std::size_t pieceBytes = 3 * (1u << 20);

std::string standardEncode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += pieceBytes) {
        const std::size_t size = std::min(pieceBytes, bytes.size() - at);
        // The encoding and a terminating NUL.
        std::string piece((size + 2) / 3 * 4 + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(piece.data()), bytes.data() + at,
                                            static_cast<int>(size));
        out.append(piece.data(), static_cast<std::size_t>(written));
    }
    return out;
}

}  // namespace

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
    std::string out = standardEncode(bytes);
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

std::optional<std::vector<std::uint8_t>> base64StandardDecode(std::string_view text) {
    if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::vector<std::uint8_t>{};
    }
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) {
        return std::nullopt;
    }
    // OpenSSL reads each "=" as a zero digit and keeps the bytes they make.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    bytes.resize(static_cast<std::size_t>(decoded) - std::min(padding, static_cast<std::size_t>(decoded)));
    // It also takes white space around the text, "=" inside it and stray bits after the last
    // byte: only the text that the bytes encode to is their canonical encoding.
    if (standardEncode(bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace shared::detail
