#include "platform_text/Hex.h"

#include <boost/algorithm/hex.hpp>

#include <iterator>

namespace tervane::platform::text {

void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
    out.reserve(out.size() + 2 * bytes.size());
    boost::algorithm::hex_lower(bytes.begin(), bytes.end(), std::back_inserter(out));
}

int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace tervane::platform::text
