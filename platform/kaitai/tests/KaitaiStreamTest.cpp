// The byte stream under our binary parsers: values, positions, and refusal
// of every read that would pass the end.

#include "kaitai/kaitaistream.h"
#include "kaitai/kaitaistruct.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

std::string bytes(std::initializer_list<unsigned> values) {
    std::string text;
    for (const unsigned value : values) {
        text.push_back(static_cast<char>(value));
    }
    return text;
}

TEST(KaitaiStream, ReadsBigEndianIntegersAndBytes) {
    kaitai::kstream stream(bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF, 'a', 'b'}));
    EXPECT_EQ(stream.size(), 10u);
    EXPECT_EQ(stream.read_u2be(), 0x0102u);
    EXPECT_EQ(stream.read_u4be(), 0x03040506u);
    EXPECT_EQ(stream.read_u1(), 0x07u);
    EXPECT_EQ(stream.read_u1(), 0xFFu);
    EXPECT_EQ(stream.pos(), 8u);
    EXPECT_EQ(stream.read_bytes(2), "ab");
    EXPECT_TRUE(stream.is_eof());
    EXPECT_EQ(stream.read_bytes(0), "");
}

TEST(KaitaiStream, ReadsBitsMostSignificantFirstAndAligns) {
    // 0b10'1'0'0011, 0b1'0001000, 0xAB
    kaitai::kstream stream(bytes({0xA3, 0x88, 0xAB, 0xCD}));
    EXPECT_EQ(stream.read_bits_int_be(2), 2u);
    EXPECT_EQ(stream.read_bits_int_be(1), 1u);
    EXPECT_EQ(stream.read_bits_int_be(1), 0u);
    EXPECT_EQ(stream.read_bits_int_be(4), 3u);
    EXPECT_EQ(stream.read_bits_int_be(1), 1u);
    EXPECT_EQ(stream.pos(), 2u) << "a started byte counts as consumed";
    EXPECT_EQ(stream.read_bits_int_be(3), 0u);
    stream.align_to_byte();
    EXPECT_EQ(stream.read_u1(), 0xABu);

    kaitai::kstream wide(bytes({0x80, 0, 0, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(wide.read_bits_int_be(64), 0x8000000000000001u);
    kaitai::kstream across(bytes({0x0F, 0xF0}));
    EXPECT_EQ(across.read_bits_int_be(4), 0u);
    EXPECT_EQ(across.read_bits_int_be(8), 0xFFu);
}

TEST(KaitaiStream, SeeksWithinTheBufferOnly) {
    kaitai::kstream stream(bytes({1, 2, 3}));
    stream.seek(2);
    EXPECT_EQ(stream.read_u1(), 3u);
    stream.seek(3);
    EXPECT_TRUE(stream.is_eof());
    EXPECT_THROW(stream.seek(4), kaitai::end_of_stream_error);
    EXPECT_EQ(stream.pos(), 3u);
    stream.seek(0);
    EXPECT_EQ(stream.read_u1(), 1u);
}

TEST(KaitaiStream, RefusesEveryReadPastTheEndWithoutConsuming) {
    struct Case {
        const char* name;
        unsigned skip;
        std::function<void(kaitai::kstream&)> read;
    };
    const Case cases[] = {
        {"u1 on empty rest", 3, [](kaitai::kstream& s) { s.read_u1(); }},
        {"u2 with one byte left", 2, [](kaitai::kstream& s) { s.read_u2be(); }},
        {"u4 with three bytes left", 0, [](kaitai::kstream& s) { s.read_u4be(); }},
        {"bytes one too many", 1, [](kaitai::kstream& s) { s.read_bytes(3); }},
        {"bytes of a huge count", 0, [](kaitai::kstream& s) { s.read_bytes(static_cast<std::size_t>(-1)); }},
        {"bits past the end", 2, [](kaitai::kstream& s) { s.read_bits_int_be(9); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kaitai::kstream stream(bytes({1, 2, 3}));
        stream.seek(c.skip);
        EXPECT_THROW(c.read(stream), kaitai::end_of_stream_error);
        EXPECT_EQ(stream.pos(), c.skip);
    }
    kaitai::kstream stream(bytes({1}));
    EXPECT_THROW(stream.read_bits_int_be(0), std::invalid_argument);
    EXPECT_THROW(stream.read_bits_int_be(65), std::invalid_argument);
}

TEST(KaitaiStream, StructKeepsItsStream) {
    kaitai::kstream stream(bytes({1}));
    kaitai::kstruct structure(&stream);
    EXPECT_EQ(structure._io(), &stream);
}

}  // namespace
