#pragma once

// A server's WebSocket frame as the client's tests write it: unmasked, the shortest length
// form up to 16 bits.

#include <cstdint>
#include <string>
#include <vector>

namespace ws_test {

inline std::vector<std::uint8_t> frame(std::uint8_t first, const std::string& payload) {
    std::vector<std::uint8_t> out = {first};
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    } else {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace ws_test
