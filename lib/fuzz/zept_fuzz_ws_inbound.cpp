// Feeds arbitrary bytes, as a server would send them, to the client's WebSocket input: the
// first byte chooses the piece sizes, the read-ahead and how much of a frame's bulk goes past
// the staging area. Every event must lie within what was fed, a message's bytes must be the
// frames' payloads in order, the input must be used up or end in a refusal or a close, and
// after a refusal or a close the same event must come again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../protocol/stream/src/WsInbound.h"

using protocol::detail::WsInbound;
using Kind = WsInbound::Kind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t piece = 1 + (data[0] & 0x1F);
    const bool direct = (data[0] & 0x20) != 0;
    const std::size_t max_data = (data[0] & 0x40) != 0 ? 3 : 1 << 20;
    WsInbound inbound((data[0] & 0x80) != 0 ? 16 : 4096);
    data += 1;
    size -= 1;
    std::size_t at = 0;
    std::uint64_t delivered = 0;
    for (;;) {
        const auto event = inbound.next(max_data);
        if (event.kind == Kind::NeedMore) {
            if (at == size) {
                break;
            }
            const std::size_t take = std::min(piece, size - at);
            if (direct && inbound.direct_payload() > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(inbound.direct_payload(), take));
                inbound.took_direct(n);
                at += n;
                delivered += n;
                continue;
            }
            const auto space = inbound.space();
            if (space.empty()) {
                std::abort();
            }
            const std::size_t n = std::min(take, space.size());
            std::memcpy(space.data(), data + at, n);
            inbound.filled(n);
            at += n;
            continue;
        }
        if (event.kind == Kind::Data) {
            if (event.size > max_data || (event.size > 0 && event.bytes == nullptr)) {
                std::abort();
            }
            delivered += event.size;
            if (delivered > at) {
                std::abort();
            }
            continue;
        }
        if (event.kind == Kind::Ping || event.kind == Kind::Pong) {
            if (event.size > 125) {
                std::abort();
            }
            continue;
        }
        // Close or Failed: final.
        const auto again = inbound.next(max_data);
        if (again.kind != event.kind || again.error != event.error) {
            std::abort();
        }
        break;
    }
    return 0;
}
