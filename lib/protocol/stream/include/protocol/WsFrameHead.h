#pragma once

// The header of a WebSocket frame as it arrives, parsed and checked, for either end: the
// client reads a server's frames with it, the loopback measurement server a client's. No I/O
// here. Errors are Beast's WebSocket error codes, so that a refused frame reads as it would
// through Beast.

#include <boost/beast/websocket/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace protocol {

namespace wsframe {

inline constexpr std::uint8_t opContinuation = 0x0;
inline constexpr std::uint8_t opText = 0x1;
inline constexpr std::uint8_t opBinary = 0x2;
inline constexpr std::uint8_t opClose = 0x8;
inline constexpr std::uint8_t opPing = 0x9;
inline constexpr std::uint8_t opPong = 0xA;

// A server frame's header at its longest: 2 bytes and a 64-bit length.
inline constexpr std::size_t maxServerHead = 10;
// A client frame's header at its longest: 2 bytes, a 64-bit length, the masking key.
inline constexpr std::size_t maxClientHead = 14;
// The longest payload of a control frame.
inline constexpr std::size_t maxControlPayload = 125;

}  // namespace wsframe

// Whose frames are read: a client masks every frame, a server none.
enum class WsSender { Client, Server };

struct WsFrameHead {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::array<std::uint8_t, 4> key{};  // a client's frames only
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

// The header at the start of `data` of a frame from `sender`: masked exactly when the sender is
// a client, no reserved bit (no extension is agreed), a known opcode, control frames
// unfragmented and at most 125 bytes long, lengths in their shortest form, at most `limit`
// (message_too_big beyond) and within 2^63. Complete exactly when all of the header's bytes
// are there.
inline WsHeadParse parse_ws_frame_head(const std::uint8_t* data, std::size_t size, WsSender sender,
                                       std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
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
    if (head.isControl() && length7 > wsframe::maxControlPayload) {
        return invalid(error::bad_control_size);
    }
    if (sender == WsSender::Client && !masked) {
        return invalid(error::bad_unmasked_frame);
    }
    if (sender == WsSender::Server && masked) {
        return invalid(error::bad_masked_frame);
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
        if (head.length <= 0xFFFF) {
            return invalid(error::bad_size);
        }
    } else {
        head.length = length7;
    }
    if (head.length > limit) {
        return invalid(error::message_too_big);
    }
    if ((head.length >> 63) != 0) {
        return invalid(error::bad_size);
    }
    if (masked) {
        if (size < at + 4) {
            return parse;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            head.key[i] = data[at + i];
        }
        at += 4;
    }
    head.size = at;
    parse.status = WsHeadStatus::Complete;
    return parse;
}

}  // namespace protocol
