// The client's own WebSocket data frames, byte by byte: the header in each length form with its
// masking key, and the one byte that is masked.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "../protocol/stream/src/WsFrame.h"

namespace {

using protocol::detail::ws_client_frame_header;
using protocol::detail::ws_masked_byte;

struct HeaderCase {
    const char* name;
    std::uint64_t length;
    std::vector<std::uint8_t> expected;
};

TEST(WsClientFrameTest, HeaderTakesTheShortestLengthFormAndCarriesTheKey) {
    const std::uint32_t key = 0xA1B2C3D4;
    const HeaderCase cases[] = {
        {"empty", 0, {0x82, 0x80, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"7_bit_longest", 125, {0x82, 0xFD, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"16_bit_shortest", 126, {0x82, 0xFE, 0x00, 0x7E, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"16_bit_longest", 0xFFFF, {0x82, 0xFE, 0xFF, 0xFF, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"64_bit_chunk_of_64_KiB", 0x10000,
         {0x82, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"64_bit_beyond_32_bits", 0x0102030405ull,
         {0x82, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xA1, 0xB2, 0xC3, 0xD4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, protocol::detail::wsMaxClientHeader + 1> out{};
        out.fill(0xEE);
        const std::size_t size = ws_client_frame_header(out.data(), c.length, key);
        ASSERT_EQ(size, c.expected.size());
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)), c.expected);
        EXPECT_EQ(out[size], 0xEE) << "wrote past its header";
    }
}

// The flag byte is the frame's last: whatever the payload's length, the server's unmasking
// (key byte offset % 4, the key in wire order) must give back the flag as it was.
TEST(WsClientFrameTest, FlagByteUnmasksToItselfAtEveryOffset) {
    const std::uint32_t key = 0x11223344;
    const std::array<std::uint8_t, 4> wire_key = {0x11, 0x22, 0x33, 0x44};
    for (std::uint64_t offset : {0ull, 1ull, 2ull, 3ull, 4ull, 65534ull, 65535ull, 8190ull}) {
        for (std::uint8_t flag : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
            SCOPED_TRACE(offset);
            const std::uint8_t masked = ws_masked_byte(flag, offset, key);
            EXPECT_EQ(masked, flag ^ wire_key[offset % 4]);
            EXPECT_EQ(static_cast<std::uint8_t>(masked ^ wire_key[offset % 4]), flag);
        }
    }
}

TEST(WsClientFrameTest, MaskKeysChangeFromFrameToFrameAndBetweenConnections) {
    protocol::detail::WsMaskKeys first;
    protocol::detail::WsMaskKeys second;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 1000; ++i) {
        seen.insert(first.next());
    }
    EXPECT_GT(seen.size(), 990u);
    std::set<std::uint32_t> other;
    for (int i = 0; i < 1000; ++i) {
        other.insert(second.next());
    }
    std::size_t shared = 0;
    for (auto key : other) {
        shared += seen.count(key);
    }
    EXPECT_LT(shared, 10u) << "two connections draw the same keys";
}

}  // namespace
