#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tervane::platform::text {

// Two lower-case hexadecimal digits per byte, appended to `out`.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes);
inline void appendHex(std::string& out, std::string_view bytes) {
    appendHex(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
inline void appendHex(std::string& out, std::uint8_t byte) { appendHex(out, std::span(&byte, 1)); }

inline std::string toHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    appendHex(out, bytes);
    return out;
}
inline std::string toHex(std::string_view bytes) {
    std::string out;
    appendHex(out, bytes);
    return out;
}

// 0..15 for a hexadecimal digit of either case, -1 for anything else (whatever the locale).
int hexDigitValue(char c) noexcept;

}  // namespace tervane::platform::text
