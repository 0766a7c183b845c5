#pragma once

// The client's own WebSocket data frames; internal to the stream layer. No I/O here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>

namespace protocol::detail {

// A client frame's header at its longest: 2 bytes, a 64-bit length, the masking key.
inline constexpr std::size_t wsMaxClientHeader = 14;

// The header of a final, masked binary frame of `length` payload bytes (the shortest length
// form that holds it, as RFC 6455 wants); returns its size.
inline std::size_t ws_client_frame_header(std::uint8_t* out, std::uint64_t length, std::uint32_t key) {
    std::size_t size = 0;
    out[size++] = 0x82;  // FIN, binary
    if (length < 126) {
        out[size++] = static_cast<std::uint8_t>(0x80 | length);
    } else if (length <= 0xFFFF) {
        out[size++] = 0x80 | 126;
        out[size++] = static_cast<std::uint8_t>(length >> 8);
        out[size++] = static_cast<std::uint8_t>(length);
    } else {
        out[size++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) {
            out[size++] = static_cast<std::uint8_t>(length >> shift);
        }
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        out[size++] = static_cast<std::uint8_t>(key >> shift);
    }
    return size;
}

// The byte at `offset` of a masked payload, as it goes on the wire.
inline std::uint8_t ws_masked_byte(std::uint8_t byte, std::uint64_t offset, std::uint32_t key) {
    return static_cast<std::uint8_t>(byte ^ (key >> (8 * (3 - offset % 4))));
}

// Masking keys, a fresh one per frame, from a fast generator (xorshift64*) seeded from the
// system's entropy source.
class WsMaskKeys {
public:
    WsMaskKeys() {
        std::random_device entropy;
        state_ = (std::uint64_t(entropy()) << 32) | entropy();
        if (state_ == 0) {
            state_ = 0x9E3779B97F4A7C15ull;
        }
    }
    std::uint32_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<std::uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
    }

private:
    std::uint64_t state_;
};

}  // namespace protocol::detail
