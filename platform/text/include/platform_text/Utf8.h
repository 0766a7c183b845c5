#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervane::platform::text {

// One well-formed UTF-8 sequence: the code point it encodes and its length in bytes (1 to 4).
struct Utf8Sequence {
    char32_t codePoint = 0;
    std::size_t length = 0;
};

// The well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF) at the start of `text`, or nothing when there is none (or `text` is empty).
std::optional<Utf8Sequence> decodeUtf8(std::string_view text) noexcept;

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) at the start of `text`, or 0 when there is none (or `text` is empty).
std::size_t utf8SequenceLength(std::string_view text) noexcept;

// Whether all of `bytes` is well-formed UTF-8. NUL bytes are allowed.
bool isValidUtf8(std::string_view bytes) noexcept;
inline bool isValidUtf8(std::span<const std::uint8_t> bytes) noexcept {
    return isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// `bytes` with every byte that is no part of a well-formed sequence replaced by U+FFFD; valid
// text comes back unchanged.
std::string withReplacementCharacters(std::string_view bytes);

}  // namespace tervane::platform::text
