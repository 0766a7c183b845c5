// The RTP packet parser over whole datagrams: the fields of well-formed
// packets, and refusal of every malformed one without reading past its end.

#include "tasks/rtp_packet.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::string bytes(std::initializer_list<unsigned> values) {
    std::string text;
    for (const unsigned value : values) {
        text.push_back(static_cast<char>(value));
    }
    return text;
}

// Fixed header: sequence 0x1234, timestamp 0xDEADBEEF, SSRC 123456; byte 0 and
// the marker/payload byte as given.
std::string fixedHeader(unsigned first, unsigned second = 0x08) {
    return bytes({first, second, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0xE2, 0x40});
}

struct Extension {
    std::uint16_t id;
    std::uint16_t length;
};

struct PacketCase {
    const char* name;
    std::string datagram;
    bool marker;
    int payloadType;
    std::uint64_t csrcCount;
    std::optional<Extension> extension;
    std::string data;
    std::string padding;
};

void PrintTo(const PacketCase& packetCase, std::ostream* out) { *out << packetCase.name; }

const PacketCase packetCases[] = {
    {"bare header, marker, PCMA", fixedHeader(0x80, 0x88), true, 8, 0, std::nullopt, "", ""},
    {"payload", fixedHeader(0x80) + "voice", false, 8, 0, std::nullopt, "voice", ""},
    {"payload type 127", fixedHeader(0x80, 0x7F) + "x", false, 127, 0, std::nullopt, "x", ""},
    {"extension of one word",
     fixedHeader(0x90) + bytes({0xBE, 0xDE, 0x00, 0x01}) + "WORDab", false, 8, 0, Extension{0xBEDE, 1}, "WORDab", ""},
    {"extension of no words, nothing after", fixedHeader(0x90) + bytes({0x10, 0x00, 0x00, 0x00}), false, 8, 0,
     Extension{0x1000, 0}, "", ""},
    {"padding of three", fixedHeader(0xA0) + "ab" + bytes({0, 0, 3}), false, 8, 0, std::nullopt, "ab",
     bytes({0, 0, 3})},
    {"padding that is all that follows", fixedHeader(0xA0) + bytes({0, 2}), false, 8, 0, std::nullopt, "",
     bytes({0, 2})},
    {"padding count of zero", fixedHeader(0xA0) + bytes({'a', 0}), false, 8, 0, std::nullopt, bytes({'a', 0}), ""},
    {"two CSRC identifiers", fixedHeader(0x82) + "CSR1CSR2pay", false, 8, 2, std::nullopt, "CSR1CSR2pay", ""},
    // The extension header follows the CSRC list; the identifiers stay in the data.
    {"CSRC identifier and extension",
     fixedHeader(0x91) + "CSR1" + bytes({0xAB, 0xCD, 0x00, 0x01}) + "WORDp", false, 8, 1, Extension{0xABCD, 1},
     "CSR1WORDp", ""},
    {"extension and padding",
     fixedHeader(0xB0) + bytes({0x00, 0x07, 0x00, 0x01}) + "WORD" + bytes({0, 2}), false, 8, 0, Extension{7, 1},
     "WORD", bytes({0, 2})},
};

class WellFormedPacket : public testing::TestWithParam<PacketCase> {};

TEST_P(WellFormedPacket, ReadsEveryField) {
    const PacketCase& c = GetParam();
    kaitai::kstream stream(c.datagram);
    rtp_packet_t packet(&stream);
    EXPECT_EQ(packet.version(), 2u);
    EXPECT_EQ(packet.has_padding(), (static_cast<unsigned char>(c.datagram[0]) & 0x20) != 0);
    EXPECT_EQ(packet.has_extension(), c.extension.has_value());
    EXPECT_EQ(packet.csrc_count(), c.csrcCount);
    EXPECT_EQ(packet.marker(), c.marker);
    EXPECT_EQ(packet.payload_type(), c.payloadType);
    EXPECT_EQ(packet.sequence_number(), 0x1234);
    EXPECT_EQ(packet.timestamp(), 0xDEADBEEFu);
    EXPECT_EQ(packet.ssrc(), 123456u);
    if (c.extension) {
        ASSERT_NE(packet.header_extension(), nullptr);
        EXPECT_EQ(packet.header_extension()->id(), c.extension->id);
        EXPECT_EQ(packet.header_extension()->length(), c.extension->length);
        EXPECT_EQ(packet.header_extension()->_parent(), &packet);
        EXPECT_EQ(packet.header_extension()->_root(), &packet);
    } else {
        EXPECT_EQ(packet.header_extension(), nullptr);
    }
    EXPECT_EQ(packet.data(), c.data);
    EXPECT_EQ(packet.padding(), c.padding);
    EXPECT_EQ(packet.len_padding(), c.padding.size());
    EXPECT_EQ(packet.len_padding_if_exists(), static_cast<std::uint8_t>(c.datagram.back()));
    EXPECT_EQ(stream.pos(), stream.size()) << "the whole datagram is consumed";
}

std::string caseName(const char* text) {
    std::string name;
    for (const char c : std::string(text)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WellFormedPacket, testing::ValuesIn(packetCases),
                         [](const testing::TestParamInfo<PacketCase>& info) { return caseName(info.param.name); });

TEST(RtpPacket, KeepsItsParentAndRootAndComputesThePaddingOnce) {
    kaitai::kstream outer(bytes({0}));
    kaitai::kstruct parent(&outer);
    kaitai::kstream stream(fixedHeader(0xA0) + bytes({'a', 1}));
    rtp_packet_t root(&stream);
    kaitai::kstream inner(fixedHeader(0xA0) + bytes({'a', 1}));
    rtp_packet_t packet(&inner, &parent, &root);
    EXPECT_EQ(packet._parent(), &parent);
    EXPECT_EQ(packet._root(), &root);
    EXPECT_EQ(root._root(), &root);
    EXPECT_EQ(root._parent(), nullptr);

    inner.seek(3);
    EXPECT_EQ(packet.len_padding(), 1);
    EXPECT_EQ(packet.len_padding_if_exists(), 1);
    EXPECT_EQ(inner.pos(), 3u) << "a kept value does not touch the stream";
}

struct MalformedCase {
    const char* name;
    std::string datagram;
    bool wrongVersion;
};

void PrintTo(const MalformedCase& malformedCase, std::ostream* out) { *out << malformedCase.name; }

const MalformedCase malformedCases[] = {
    {"empty", "", false},
    {"eleven bytes", fixedHeader(0x80).substr(0, 11), false},
    {"one byte", bytes({0x80}), false},
    {"version 0", fixedHeader(0x00) + "data", true},
    {"version 1", fixedHeader(0x40) + "data", true},
    {"version 3", fixedHeader(0xC0) + "data", true},
    {"extension flag, no extension header", fixedHeader(0x90), false},
    {"extension header cut short", fixedHeader(0x90) + bytes({0xBE, 0xDE, 0x00}), false},
    {"extension words past the end", fixedHeader(0x90) + bytes({0xBE, 0xDE, 0x00, 0x02}) + "WORD", false},
    {"extension words of the largest length", fixedHeader(0x90) + bytes({0xBE, 0xDE, 0xFF, 0xFF}) + "WORD", false},
    {"extension words running into the padding",
     fixedHeader(0xB0) + bytes({0xBE, 0xDE, 0x00, 0x01}) + "WO" + bytes({0, 2}), false},
    {"extension header after a CSRC list past the end", fixedHeader(0x92) + "CSR1CSR2" + bytes({0xBE}), false},
    {"padding beyond the packet", fixedHeader(0xA0) + bytes({'a', 5}), false},
    {"padding reaching into the header", fixedHeader(0xA0), false},
    {"padding of 255 in a short packet", fixedHeader(0xA0) + "payload" + bytes({255}), false},
    {"CSRC list past the end", fixedHeader(0x8F) + "CSR1", false},
    {"CSRC list running into the padding", fixedHeader(0xA1) + bytes({'C', 'S', 0, 3}), false},
};

class MalformedPacket : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedPacket, IsRefused) {
    const MalformedCase& c = GetParam();
    kaitai::kstream stream(c.datagram);
    if (c.wrongVersion) {
        EXPECT_THROW(rtp_packet_t packet(&stream), kaitai::validation_error);
    } else {
        EXPECT_THROW(rtp_packet_t packet(&stream), kaitai::end_of_stream_error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedPacket, testing::ValuesIn(malformedCases),
                         [](const testing::TestParamInfo<MalformedCase>& info) { return caseName(info.param.name); });

}  // namespace
