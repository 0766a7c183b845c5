#pragma once

// Two record layers of one made-up TLS 1.3 session, and records of any content type sealed by
// them: what a peer's own record layer could send, for the tests and the fuzzer.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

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

    // What a reader gives of a wire fed `feed` bytes at a time, read into room of `room` bytes
    // cut into two pieces where `split` says (as a chunk and its flag are read): its data, its
    // first error, whether that error came again on the next read, whether every read stayed
    // within its input and its room, and its answers.
    struct Received {
        std::vector<unsigned char> data;
        error_code ec;
        bool repeated = true;
        bool bounded = true;
        ByteBuffer answers;
    };
    static Received receive(RecordLayer& layer, std::span<const unsigned char> wire, std::size_t feed,
                            std::size_t room, std::size_t split = 0) {
        Received got;
        std::vector<unsigned char> input;
        std::vector<unsigned char> buffer(room);
        split = std::min(split, room);
        std::size_t fed = 0;
        for (;;) {
            const std::span<unsigned char> space[] = {{buffer.data(), room - split},
                                                      {buffer.data() + room - split, split}};
            const auto opened = layer.open(input, space, got.answers);
            if (opened.consumed > input.size() || opened.delivered > room) {
                got.bounded = false;
                break;
            }
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(opened.consumed));
            got.data.insert(got.data.end(), buffer.begin(),
                            buffer.begin() + static_cast<std::ptrdiff_t>(opened.delivered));
            if (opened.ec) {
                got.ec = opened.ec;
                got.repeated = opened.delivered == 0 && layer.open(input, space, got.answers).ec == opened.ec;
                break;
            }
            if (opened.delivered == 0 && opened.consumed == 0) {
                if (fed == wire.size()) {
                    break;
                }
                const std::size_t n = std::min(feed, wire.size() - fed);
                input.insert(input.end(), wire.begin() + static_cast<std::ptrdiff_t>(fed),
                             wire.begin() + static_cast<std::ptrdiff_t>(fed + n));
                fed += n;
            }
        }
        return got;
    }
};

}  // namespace protocol::tls_detail
