// Feeds a peer's records to the stream's own TLS 1.3 record layer. The first byte chooses the
// mode, the room of each read, how many bytes arrive at a time and the writer's key limit.
// Structured mode: the rest is a list of (type, length, content) that the peer's layer seals
// as records of that inner type, so that alerts, handshake messages and key updates reach the
// reader's checks behind valid tags. Raw mode: the rest is the wire itself. Every read must
// stay within its room and its input, an error must come again on the next read, and when the
// peer sealed only data, exactly that data must come out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tests/TlsRecordsProbe.h"

using protocol::tls_detail::ByteBuffer;
using protocol::tls_detail::RecordLayerProbe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool raw = (data[0] & 0x80) != 0;
    const std::size_t room = 1 + (std::size_t(data[0] & 0x07) << (data[0] & 0x04 ? 11 : 2));
    const std::size_t feed = (data[0] & 0x08) != 0 ? 7 : 1 << 20;
    auto [writer, reader] = RecordLayerProbe::pair((data[0] & 0x40) != 0 ? 0x1303 : 0x1301);
    if (!writer || !reader) {
        std::abort();
    }
    writer->set_key_record_limit(1 + ((data[0] >> 4) & 0x03));
    ++data;
    --size;

    std::vector<unsigned char> wire;
    std::vector<unsigned char> expected;
    bool only_data = !raw;
    if (raw) {
        wire.assign(data, data + size);
    } else {
        ByteBuffer sealed;
        std::size_t at = 0;
        while (at + 2 <= size) {
            const std::uint8_t type = data[at];
            // A length byte below 128 is the length, above it counts in 128s (up to 16 KiB).
            const std::size_t wanted = data[at + 1] < 128 ? data[at + 1] : std::size_t(data[at + 1] - 127) * 128;
            const std::size_t length = std::min(wanted, size - at - 2);
            const std::span<const unsigned char> content(data + at + 2, length);
            if (type == 23) {
                const std::span<const unsigned char> pieces[] = {content};
                if (writer->seal(pieces, SIZE_MAX, sealed).ec) {
                    std::abort();
                }
                expected.insert(expected.end(), content.begin(), content.end());
            } else {
                only_data = false;
                if (RecordLayerProbe::seal(*writer, type, content, sealed)) {
                    std::abort();
                }
            }
            at += 2 + length;
        }
        wire.assign(sealed.data(), sealed.data() + sealed.size());
    }

    const auto got = RecordLayerProbe::receive(*reader, wire, feed, room, room / 2);
    if (!got.bounded || !got.repeated || (only_data && got.ec)) {
        std::abort();
    }
    if (only_data && got.data != expected) {
        std::abort();
    }
    return 0;
}
