#pragma once

// The measurement peer's own WebSocket frames, as a server reads and writes them: the frame
// header of a client's frame parsed and checked (by the stream layer's parser, which the
// client uses for a server's frames), a server frame's header built. No I/O here.

#include "protocol/WsFrameHead.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tervane::testing::peer {

namespace wsframe = protocol::wsframe;
using protocol::WsFrameHead;
using protocol::WsHeadParse;
using protocol::WsHeadStatus;

// The header at the start of `data` of a frame from a client (the rules the client's own
// reader applies to a server's frames, masking the other way round).
inline WsHeadParse parseClientFrameHead(const std::uint8_t* data, std::size_t size) {
    return protocol::parse_ws_frame_head(data, size, protocol::WsSender::Client);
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
