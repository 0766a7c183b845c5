#include "shared_protocol/UdpHelper.h"

#include "zeptproto/Codec.h"

namespace shared_protocol {

namespace {

// Keys of Msg field 12 (RttUdpRequest) and of its field 1 (identifier), both written the
// way the protobuf encoding writes them, so that a request costs no message allocation.
constexpr std::uint8_t requestKey = (12 << 3) | 2;
constexpr std::uint8_t identifierKey = (1 << 3) | 0;

std::size_t varintLength(std::uint32_t value) {
    std::size_t length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

void appendVarint(std::vector<std::uint8_t>& buffer, std::uint32_t value) {
    while (value >= 0x80) {
        buffer.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    buffer.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

shared::Expected<void> UdpHelper::rtt_udp_encode_request(std::vector<std::uint8_t>& buffer, std::uint32_t identifier,
                                                         std::size_t max_size) {
    buffer.clear();
    // Identifier 0 is the default and leaves the request body empty.
    const std::size_t body = identifier == 0 ? 0 : 1 + varintLength(identifier);
    const std::size_t required = 2 + body;
    if (required > max_size || required > buffer.max_size()) {
        return shared::fail("could not encode msg");
    }
    buffer.push_back(requestKey);
    buffer.push_back(static_cast<std::uint8_t>(body));
    if (identifier != 0) {
        buffer.push_back(identifierKey);
        appendVarint(buffer, identifier);
    }
    return {};
}

shared::Expected<std::uint32_t> UdpHelper::rtt_udp_decode_response(std::span<const std::uint8_t> bytes) {
    const auto msg = zeptproto::decode<zeptproto::Msg>(bytes);
    if (!msg) {
        return shared::fail("failed to decode proto message");
    }
    if (!msg->has_rtt_udp_response()) {
        return shared::fail("unexpected message");
    }
    return msg->rtt_udp_response().identifier();
}

shared::Expected<void> UdpHelper::rtt_udp_convert_request_to_response(std::vector<std::uint8_t>& buffer,
                                                                      std::size_t max_size) {
    const auto msg = zeptproto::decode<zeptproto::Msg>(buffer);
    if (!msg) {
        return shared::fail("failed to decode proto message");
    }
    if (!msg->has_rtt_udp_request()) {
        return shared::fail("unexpected message");
    }
    zeptproto::Msg response;
    response.mutable_rtt_udp_response()->set_identifier(msg->rtt_udp_request().identifier());
    buffer.clear();
    if (!zeptproto::encode(response, buffer, max_size)) {
        return shared::fail("could not encode msg");
    }
    return {};
}

}  // namespace shared_protocol
