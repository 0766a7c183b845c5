#pragma once

// Two record layers of one made-up TLS 1.3 session, and records of any content type sealed by
// them: what a peer's own record layer could send, for the tests and the fuzzer.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "../protocol/stream/src/TlsRecords.h"

namespace protocol::tls_detail {

struct RecordLayerProbe {
    // `first` writes with one secret and reads with the other, `second` the other way round.
    static std::pair<std::unique_ptr<RecordLayer>, std::unique_ptr<RecordLayer>> pair(std::uint16_t suite) {
        const std::size_t size = suite == 0x1302 ? 48 : 32;
        TrafficSecret one;
        TrafficSecret two;
        for (std::size_t i = 0; i < size; ++i) {
            one.bytes[i] = static_cast<unsigned char>(i * 7 + 1);
            two.bytes[i] = static_cast<unsigned char>(i * 13 + 5);
        }
        one.size = two.size = size;
        return {RecordLayer::make(suite, one, two), RecordLayer::make(suite, two, one)};
    }

    // One record of `type` whose inner content is `content` (the type byte follows it).
    static error_code seal(RecordLayer& layer, std::uint8_t type, std::span<const unsigned char> content,
                           ByteBuffer& out) {
        return layer.seal_bytes(type, content, out);
    }

    // Moves the layer's write key on, as after a key update of its own.
    static bool next_write_key(RecordLayer& layer) { return layer.next_keys(layer.write_, true); }
};

}  // namespace protocol::tls_detail
