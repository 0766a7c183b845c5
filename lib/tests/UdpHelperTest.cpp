#include <gtest/gtest.h>

#include "shared_protocol/UdpHelper.h"
#include "zeptproto/Codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using shared_protocol::UdpHelper;

TEST(UdpHelperTest, RequestDatagrams) {
    const struct {
        std::uint32_t identifier;
        Bytes bytes;
    } cases[] = {
        {0, {0x62, 0x00}},
        {5, {0x62, 0x02, 0x08, 0x05}},
        {127, {0x62, 0x02, 0x08, 0x7f}},
        {128, {0x62, 0x03, 0x08, 0x80, 0x01}},
        {4294967295u, {0x62, 0x06, 0x08, 0xff, 0xff, 0xff, 0xff, 0x0f}},
    };
    Bytes buffer = {0xde, 0xad};  // reused: emptied before every request
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        ASSERT_TRUE(UdpHelper::rtt_udp_encode_request(buffer, c.identifier).has_value());
        EXPECT_EQ(buffer, c.bytes);

        // The same bytes as the message codec writes for that request.
        zeptproto::Msg msg;
        msg.mutable_rtt_udp_request()->set_identifier(c.identifier);
        Bytes viaCodec;
        ASSERT_TRUE(zeptproto::encode(msg, viaCodec).has_value());
        EXPECT_EQ(buffer, viaCodec);
    }
}

TEST(UdpHelperTest, RequestThatDoesNotFit) {
    Bytes buffer = {0x01};
    const auto outcome = UdpHelper::rtt_udp_encode_request(buffer, 5, 3);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "could not encode msg");
    EXPECT_TRUE(UdpHelper::rtt_udp_encode_request(buffer, 5, 4).has_value());
}

TEST(UdpHelperTest, DecodeResponse) {
    const struct {
        const char* name;
        Bytes bytes;
        std::int64_t identifier;  // -1: error
        const char* error;
    } cases[] = {
        {"response", {0x6a, 0x02, 0x08, 0x05}, 5, nullptr},
        {"response for identifier 0", {0x6a, 0x00}, 0, nullptr},
        {"response with a message id", {0x08, 0x09, 0x6a, 0x02, 0x08, 0x2a}, 42, nullptr},
        {"a request", {0x62, 0x02, 0x08, 0x05}, -1, "unexpected message"},
        {"empty datagram", {}, -1, "unexpected message"},
        {"another message", {0x72, 0x00}, -1, "unexpected message"},
        {"one byte 0xff", {0xff}, -1, "failed to decode proto message"},
        {"truncated response", {0x6a, 0x02, 0x08}, -1, "failed to decode proto message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = UdpHelper::rtt_udp_decode_response(c.bytes);
        if (c.error == nullptr) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error();
            EXPECT_EQ(*outcome, static_cast<std::uint32_t>(c.identifier));
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), c.error);
        }
    }
}

TEST(UdpHelperTest, ServerTurnsRequestIntoResponse) {
    for (const std::uint32_t identifier : {0u, 1u, 300u, 4294967295u}) {
        SCOPED_TRACE(identifier);
        Bytes buffer;
        ASSERT_TRUE(UdpHelper::rtt_udp_encode_request(buffer, identifier).has_value());
        ASSERT_TRUE(UdpHelper::rtt_udp_convert_request_to_response(buffer).has_value());
        const auto answered = UdpHelper::rtt_udp_decode_response(buffer);
        ASSERT_TRUE(answered.has_value()) << answered.error();
        EXPECT_EQ(*answered, identifier);
    }

    Bytes withMessageId = {0x08, 0x03, 0x62, 0x02, 0x08, 0x07};
    ASSERT_TRUE(UdpHelper::rtt_udp_convert_request_to_response(withMessageId).has_value());
    EXPECT_EQ(withMessageId, (Bytes{0x6a, 0x02, 0x08, 0x07}));

    const struct {
        const char* name;
        Bytes bytes;
        const char* error;
    } refused[] = {
        {"a response", {0x6a, 0x02, 0x08, 0x05}, "unexpected message"},
        {"empty datagram", {}, "unexpected message"},
        {"garbage", {0xff, 0xff}, "failed to decode proto message"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Bytes buffer = c.bytes;
        const auto outcome = UdpHelper::rtt_udp_convert_request_to_response(buffer);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(buffer, c.bytes);
    }

    Bytes tooSmall = {0x62, 0x02, 0x08, 0x05};
    const auto outcome = UdpHelper::rtt_udp_convert_request_to_response(tooSmall, 3);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "could not encode msg");
}

}  // namespace
