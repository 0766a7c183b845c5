// What the client takes from a server's WebSocket frames, byte by byte and without sockets:
// every input is fed whole, in pieces of every size from one byte up, and through the direct
// path that reads a frame's bulk past the staging area; each must give the same events.

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../protocol/stream/src/WsInbound.h"
#include "WsServerFrame.h"

namespace {

using protocol::detail::WsInbound;
using Kind = WsInbound::Kind;
using WsError = boost::beast::websocket::error;
using Bytes = std::vector<std::uint8_t>;

// The events of a whole input as text: "data:<bytes>|" per message, "ping:<payload>",
// "pong:<payload>", "close:<payload size>", "failed:<error text>", "more" where the input ran
// out.
std::string eventsOf(const Bytes& input, std::size_t piece, bool direct) {
    WsInbound inbound(64);
    std::string out;
    std::string message;
    std::size_t at = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        const auto event = inbound.next(1000);
        if (event.kind == Kind::NeedMore) {
            if (at == input.size()) {
                return out + "more";
            }
            const std::size_t take = std::min(piece, input.size() - at);
            if (direct && inbound.direct_payload() > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(inbound.direct_payload(), take));
                message.append(input.begin() + at, input.begin() + at + n);
                inbound.took_direct(n);
                at += n;
                continue;
            }
            const auto space = inbound.space();
            const std::size_t n = std::min(take, space.size());
            std::memcpy(space.data(), input.data() + at, n);
            inbound.filled(n);
            at += n;
            continue;
        }
        if (event.kind == Kind::Data) {
            message.append(event.bytes, event.bytes + event.size);
            if (event.message_end) {
                out += (event.text ? "text:" : "data:") + message + "|";
                message.clear();
            }
            continue;
        }
        if (event.kind == Kind::Ping || event.kind == Kind::Pong) {
            out += std::string(event.kind == Kind::Ping ? "ping:" : "pong:") +
                   std::string(event.bytes, event.bytes + event.size) + "|";
            continue;
        }
        if (event.kind == Kind::Close) {
            return out + "close:" + std::to_string(event.size);
        }
        return out + "failed:" + event.error.message();
    }
    return out + "endless";
}

using ws_test::frame;

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::string failed(WsError e) { return "failed:" + make_error_code(e).message(); }

struct InboundCase {
    const char* name;
    Bytes input;
    std::string expected;
};

TEST(WsInboundTest, GivesTheSameEventsHoweverTheBytesArrive) {
    const std::string big(300, 'b');
    const InboundCase cases[] = {
        {"two_chunks", join({frame(0x82, "hello"), frame(0x82, big)}), "data:hello|data:" + big + "|more"},
        {"fragmented_message", join({frame(0x02, "he"), frame(0x00, "ll"), frame(0x80, "o")}), "data:hello|more"},
        {"ping_between_fragments", join({frame(0x02, "he"), frame(0x89, "p"), frame(0x80, "llo")}),
         "ping:p|data:hello|more"},
        {"ping_and_pong_between_messages", join({frame(0x82, "a"), frame(0x89, "x"), frame(0x8A, "y"), frame(0x82, "b")}),
         "data:a|ping:x|pong:y|data:b|more"},
        {"empty_message", frame(0x82, ""), "data:|more"},
        {"text_message", frame(0x81, "t\xC3\xA9"), "text:t\xC3\xA9|more"},
        {"close_with_code", join({frame(0x82, "a"), frame(0x88, "\x03\xE8"), frame(0x82, "b")}), "data:a|close:2"},
        {"close_without_code", frame(0x88, ""), "close:0"},
        {"masked_frame", Bytes{0x82, 0x81, 1, 2, 3, 4, 'a'}, failed(WsError::bad_masked_frame)},
        {"reserved_bit", Bytes{0xC2, 0x01, 'a'}, failed(WsError::bad_reserved_bits)},
        {"unknown_opcode", Bytes{0x83, 0x01, 'a'}, failed(WsError::bad_opcode)},
        {"fragmented_ping", Bytes{0x09, 0x00}, failed(WsError::bad_control_fragment)},
        {"long_ping", Bytes{0x89, 0x7E, 0x00, 0x7E}, failed(WsError::bad_control_size)},
        {"16_bit_form_for_a_short_length", Bytes{0x82, 0x7E, 0x00, 0x05}, failed(WsError::bad_size)},
        {"64_bit_form_for_a_16_bit_length", Bytes{0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, failed(WsError::bad_size)},
        {"beyond_the_message_limit", Bytes{0x82, 0x7F, 0, 0, 0, 0, 0x01, 0, 0, 1}, failed(WsError::message_too_big)},
        {"continuation_without_a_message", frame(0x80, "a"), failed(WsError::bad_continuation)},
        {"new_message_inside_a_message", join({frame(0x02, "a"), frame(0x82, "b")}), failed(WsError::bad_data_frame)},
        {"text_not_utf8", frame(0x81, "\xC3\x28"), failed(WsError::bad_frame_payload)},
        {"text_cut_inside_a_character", frame(0x81, "\xC3"), failed(WsError::bad_frame_payload)},
        {"close_of_one_byte", frame(0x88, "\x03"), failed(WsError::bad_close_size)},
        {"close_with_a_reserved_code", frame(0x88, std::string("\x03\xEC", 2)), failed(WsError::bad_close_code)},
        {"close_reason_not_utf8", frame(0x88, "\x03\xE8\xFF"), failed(WsError::bad_close_payload)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {c.input.size(), std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7)}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            for (bool direct : {false, true}) {
                SCOPED_TRACE(direct ? "direct" : "staged");
                EXPECT_EQ(eventsOf(c.input, piece, direct), c.expected);
            }
        }
    }
}

// The limit holds for a message's frames together: 16 MiB - 1 in one frame, then two more bytes.
TEST(WsInboundTest, TheMessageLimitCoversAllFramesOfAMessage) {
    const Bytes input = join({Bytes{0x02, 0x7F, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}, Bytes(0xFFFFFF, 'x'),
                              Bytes{0x80, 0x02, 'y', 'z'}});
    const std::string events = eventsOf(input, input.size(), true);
    EXPECT_EQ(events, failed(WsError::message_too_big));
}

// A full caller's buffer while the message goes on: no bytes, no end, so the caller can tell a
// message that is too long from one that ends there.
TEST(WsInboundTest, AFullBufferGetsNothingUntilTheMessageEnds) {
    WsInbound inbound(64);
    const Bytes input = frame(0x82, "abc");
    const auto space = inbound.space();
    std::memcpy(space.data(), input.data(), input.size());
    inbound.filled(input.size());
    auto event = inbound.next(2);
    ASSERT_EQ(event.kind, Kind::Data);
    EXPECT_EQ(std::string(event.bytes, event.bytes + event.size), "ab");
    EXPECT_FALSE(event.message_end);
    event = inbound.next(0);
    ASSERT_EQ(event.kind, Kind::Data);
    EXPECT_EQ(event.size, 0u);
    EXPECT_FALSE(event.message_end);
    event = inbound.next(5);
    ASSERT_EQ(event.kind, Kind::Data);
    EXPECT_EQ(std::string(event.bytes, event.bytes + event.size), "c");
    EXPECT_TRUE(event.message_end);
}

// Bytes staged before the first read (behind the handshake's answer) come first, more than
// the staging area holds included.
TEST(WsInboundTest, BytesBeforeTheFirstReadComeFirst) {
    WsInbound inbound(16);
    const std::string payload(200, 'p');
    inbound.stage(frame(0x82, payload));
    auto event = inbound.next(1000);
    ASSERT_EQ(event.kind, Kind::Data);
    EXPECT_EQ(std::string(event.bytes, event.bytes + event.size), payload);
    EXPECT_TRUE(event.message_end);
    EXPECT_EQ(inbound.next(1000).kind, Kind::NeedMore);
}

}  // namespace
