// The measurement peer's parser of its clients' WebSocket frame headers, fed arbitrary bytes
// as a stream of frames: each header taken, its payload unmasked and skipped. A header is
// complete exactly when all of its bytes are there: any shorter prefix must read as incomplete,
// never as another header.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "peers/WsPeerFrames.h"

namespace peer = tervane::testing::peer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    std::vector<std::uint8_t> payload;
    while (at < size) {
        const auto parse = peer::parseClientFrameHead(data + at, size - at);
        if (parse.status != peer::WsHeadStatus::Complete) {
            break;
        }
        const auto& head = parse.head;
        if (head.size < 6 || head.size > peer::wsframe::maxClientHead || head.size > size - at) {
            std::abort();
        }
        for (std::size_t prefix = 0; prefix < head.size; ++prefix) {
            if (peer::parseClientFrameHead(data + at, prefix).status != peer::WsHeadStatus::Incomplete) {
                std::abort();
            }
        }
        if (head.isControl() && (head.length > 125 || !head.fin)) {
            std::abort();
        }
        at += head.size;
        const std::size_t body = static_cast<std::size_t>(std::min<std::uint64_t>(head.length, size - at));
        payload.assign(data + at, data + at + body);
        peer::unmaskPayload(payload.data(), payload.size(), head.key, 0);
        at += body;
    }
    return 0;
}
