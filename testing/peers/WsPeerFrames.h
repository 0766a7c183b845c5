#pragma once

// The measurement peer's own WebSocket frames, as a server reads and writes them: the frame
// header of a client's frame parsed and checked, a server frame's header built. No I/O here.
// Errors are Beast's WebSocket error codes, so that a failed read reads as it did through
// Beast.

#include <boost/beast/websocket/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace tervane::testing::peer {

namespace wsframe {

inline constexpr std::uint8_t opContinuation = 0x0;
inline constexpr std::uint8_t opText = 0x1;
inline constexpr std::uint8_t opBinary = 0x2;
inline constexpr std::uint8_t opClose = 0x8;
inline constexpr std::uint8_t opPing = 0x9;
inline constexpr std::uint8_t opPong = 0xA;

// A server frame's header at its longest: 2 bytes and a 64-bit length.
inline constexpr std::size_t maxServerHead = 10;
// The longest client frame header: 2 bytes, a 64-bit length, the masking key.
inline constexpr std::size_t maxClientHead = 14;

}  // namespace wsframe

struct WsFrameHead {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::array<std::uint8_t, 4> key{};
    std::uint64_t length = 0;
    std::size_t size = 0;  // of the header itself

    bool isControl() const { return (opcode & 0x8) != 0; }
};

enum class WsHeadStatus { Incomplete, Complete, Invalid };

struct WsHeadParse {
    WsHeadStatus status = WsHeadStatus::Incomplete;
    WsFrameHead head;
    boost::system::error_code error;  // when Invalid
};

// The header at the start of `data` of a frame from a client: every frame masked, no reserved
// bit (no extension is agreed), a known opcode, control frames unfragmented and at most 125
// bytes long, lengths in their shortest form and within 2^63.
inline WsHeadParse parseClientFrameHead(const std::uint8_t* data, std::size_t size) {
    using error = boost::beast::websocket::error;
    WsHeadParse parse;
    auto invalid = [&](error e) {
        parse.status = WsHeadStatus::Invalid;
        parse.error = boost::beast::websocket::make_error_code(e);
        return parse;
    };
    if (size < 2) {
        return parse;
    }
    auto& head = parse.head;
    head.fin = (data[0] & 0x80) != 0;
    head.opcode = data[0] & 0x0F;
    if ((data[0] & 0x70) != 0) {
        return invalid(error::bad_reserved_bits);
    }
    switch (head.opcode) {
        case wsframe::opContinuation:
        case wsframe::opText:
        case wsframe::opBinary:
        case wsframe::opClose:
        case wsframe::opPing:
        case wsframe::opPong:
            break;
        default:
            return invalid(error::bad_opcode);
    }
    const bool masked = (data[1] & 0x80) != 0;
    const std::uint8_t length7 = data[1] & 0x7F;
    if (head.isControl() && !head.fin) {
        return invalid(error::bad_control_fragment);
    }
    if (head.isControl() && length7 > 125) {
        return invalid(error::bad_control_size);
    }
    if (!masked) {
        return invalid(error::bad_unmasked_frame);
    }
    std::size_t at = 2;
    if (length7 == 126) {
        if (size < at + 2) {
            return parse;
        }
        head.length = (std::uint64_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (head.length < 126) {
            return invalid(error::bad_size);
        }
    } else if (length7 == 127) {
        if (size < at + 8) {
            return parse;
        }
        for (std::size_t i = 0; i < 8; ++i) {
            head.length = (head.length << 8) | data[at + i];
        }
        at += 8;
        if (head.length <= 0xFFFF || (head.length >> 63) != 0) {
            return invalid(error::bad_size);
        }
    } else {
        head.length = length7;
    }
    if (size < at + 4) {
        return parse;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        head.key[i] = data[at + i];
    }
    head.size = at + 4;
    parse.status = WsHeadStatus::Complete;
    return parse;
}

// Unmasks `count` bytes of a payload that start at `offset` into it.
inline void unmaskPayload(std::uint8_t* bytes, std::size_t count, const std::array<std::uint8_t, 4>& key,
                          std::uint64_t offset) {
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] ^= key[(offset + i) % 4];
    }
}

// The header of a final, unmasked server frame of `length` bytes; returns its size.
inline std::size_t serverFrameHead(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length) {
    out[0] = static_cast<std::uint8_t>(0x80 | opcode);
    if (length < 126) {
        out[1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) {
        out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    }
    return 10;
}

}  // namespace tervane::testing::peer
