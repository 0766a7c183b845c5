// The stream's own TLS 1.3 record layer, one end against the other without sockets: data in
// any pieces and any room arrives whole and in order, key updates are followed, and every
// record a peer may not send ends the session with the library's reason and our fatal alert.
// (tls_stream tests run it against the TLS library's own record layer.)

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "TlsRecordsProbe.h"

namespace record_layer_test {

using protocol::tls_detail::ByteBuffer;
using protocol::tls_detail::error_code;
using protocol::tls_detail::RecordLayer;
using protocol::tls_detail::RecordLayerProbe;
using Bytes = std::vector<unsigned char>;
using Received = RecordLayerProbe::Received;
using ::testing::HasSubstr;

Bytes pattern(std::size_t size, unsigned char seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 9));
    }
    return bytes;
}

Bytes bytes_of(const ByteBuffer& buffer) { return Bytes(buffer.data(), buffer.data() + buffer.size()); }

// The number of records in `wire`.
std::size_t records_in(const Bytes& wire) {
    std::size_t count = 0;
    for (std::size_t at = 0; at + 5 <= wire.size(); ++count) {
        at += 5 + ((std::size_t(wire[at + 3]) << 8) | wire[at + 4]);
    }
    return count;
}

Received receive(RecordLayer& layer, const Bytes& wire, std::size_t feed, std::size_t room, std::size_t split = 0) {
    auto got = RecordLayerProbe::receive(layer, wire, feed, room, split);
    EXPECT_TRUE(got.bounded);
    EXPECT_TRUE(got.repeated);
    return got;
}

// Seals each write (a list of pieces of the data, in order) into one wire.
Bytes seal_writes(RecordLayer& layer, const Bytes& data, const std::vector<std::vector<std::size_t>>& writes) {
    ByteBuffer out;
    std::size_t at = 0;
    for (const auto& write : writes) {
        std::vector<std::span<const unsigned char>> pieces;
        std::size_t total = 0;
        for (std::size_t size : write) {
            pieces.emplace_back(data.data() + at + total, size);
            total += size;
        }
        const auto sealed = layer.seal(pieces, SIZE_MAX, out);
        EXPECT_FALSE(sealed.ec) << sealed.ec.message();
        EXPECT_EQ(sealed.taken, total);
        at += total;
    }
    return bytes_of(out);
}

struct RoundTripCase {
    const char* name;
    std::uint16_t suite;
    std::vector<std::vector<std::size_t>> writes;
    std::size_t feed;
    std::size_t room;
    std::size_t split = 0;
};

class RecordRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RecordRoundTrip, EveryByteArrivesInOrder) {
    const auto& c = GetParam();
    auto [client, server] = RecordLayerProbe::pair(c.suite);
    ASSERT_TRUE(client && server);
    std::size_t size = 0;
    for (const auto& write : c.writes) {
        for (std::size_t piece : write) {
            size += piece;
        }
    }
    const Bytes data = pattern(size, 3);
    const Bytes wire = seal_writes(*client, data, c.writes);
    const auto got = receive(*server, wire, c.feed, c.room, c.split);
    EXPECT_FALSE(got.ec) << got.ec.message();
    EXPECT_TRUE(got.data == data) << got.data.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(got.answers.empty());
    EXPECT_FALSE(server->has_pending());
}

INSTANTIATE_TEST_SUITE_P(
    Writes, RecordRoundTrip,
    ::testing::Values(
        RoundTripCase{"OneByte", 0x1301, {{1}}, 1 << 20, 16},
        RoundTripCase{"AFullRecord", 0x1301, {{16384}}, 1 << 20, 65536},
        RoundTripCase{"ARecordAndAByte", 0x1301, {{16385}}, 1 << 20, 65536},
        RoundTripCase{"AChunkAndItsFlagIntoPayloadAndFlag", 0x1301, {{65535, 1}, {65535, 1}}, 1 << 20, 65536, 1},
        RoundTripCase{"ManySmallPiecesInOneRecord", 0x1301, {{3, 0, 5, 1, 1, 900, 7}}, 1 << 20, 4096},
        RoundTripCase{"RoomSmallerThanARecord", 0x1301, {{40000}, {1}, {20000}}, 1 << 20, 1000},
        RoundTripCase{"OneByteOfRoom", 0x1301, {{5000}}, 1 << 20, 1},
        RoundTripCase{"InputByteByByte", 0x1301, {{20000, 1}}, 1, 65536},
        RoundTripCase{"InputCutInHeaders", 0x1301, {{100000}}, 3, 7000},
        RoundTripCase{"AnEmptyWrite", 0x1301, {{0}, {10}}, 1 << 20, 100},
        RoundTripCase{"Aes256Gcm", 0x1302, {{70000, 1}}, 4000, 16384},
        RoundTripCase{"ChaCha20Poly1305", 0x1303, {{70000, 1}}, 4000, 16384, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordLayer, OnlyTheThreeSuitesWithSecretsOfTheirHash) {
    protocol::tls_detail::TrafficSecret a, b;
    a.size = b.size = 32;
    EXPECT_TRUE(RecordLayer::make(0x1301, a, b));
    EXPECT_TRUE(RecordLayer::make(0x1303, a, b));
    EXPECT_FALSE(RecordLayer::make(0x1302, a, b));  // SHA-384: 48 bytes
    EXPECT_FALSE(RecordLayer::make(0x1304, a, b));  // AES-128-CCM
    EXPECT_FALSE(RecordLayer::make(0xC02F, a, b));  // a TLS 1.2 suite
}

TEST(RecordLayer, AWriterAtItsKeyLimitMovesToTheNextKeyAndTheReaderFollows) {
    auto [client, server] = RecordLayerProbe::pair(0x1301);
    client->set_key_record_limit(3);
    const Bytes data = pattern(10 * 16384 + 5, 1);
    const Bytes wire = seal_writes(*client, data, {{data.size()}});
    // Eleven records of data and a key update after every third.
    EXPECT_EQ(records_in(wire), 11u + 3u);
    const auto got = receive(*server, wire, 1 << 20, 65536);
    EXPECT_FALSE(got.ec) << got.ec.message();
    EXPECT_TRUE(got.data == data);
    EXPECT_TRUE(got.answers.empty());
}

TEST(RecordLayer, AKeyUpdateThePeerAsksForIsAnsweredAndBothGoOnUnderNewKeys) {
    auto [client, server] = RecordLayerProbe::pair(0x1301);
    ByteBuffer wire;
    const Bytes before = pattern(1000, 1);
    const Bytes after = pattern(2000, 2);
    const unsigned char request[] = {24, 0, 0, 1, 1};
    ASSERT_FALSE(RecordLayerProbe::seal(*client, 23, before, wire));
    ASSERT_FALSE(RecordLayerProbe::seal(*client, 22, request, wire));
    ASSERT_TRUE(RecordLayerProbe::next_write_key(*client));
    ASSERT_FALSE(RecordLayerProbe::seal(*client, 23, after, wire));
    auto got = receive(*server, bytes_of(wire), 1 << 20, 65536);
    EXPECT_FALSE(got.ec) << got.ec.message();
    Bytes both = before;
    both.insert(both.end(), after.begin(), after.end());
    EXPECT_TRUE(got.data == both);
    // The answer: one record, a key update of the server's own; what the server seals after it
    // opens only under the key it moved to.
    const Bytes answer = bytes_of(got.answers);
    EXPECT_EQ(records_in(answer), 1u);
    const Bytes reply = pattern(3000, 3);
    Bytes back = answer;
    const Bytes sealed = seal_writes(*server, reply, {{reply.size()}});
    back.insert(back.end(), sealed.begin(), sealed.end());
    const auto replied = receive(*client, back, 1 << 20, 65536);
    EXPECT_FALSE(replied.ec) << replied.ec.message();
    EXPECT_TRUE(replied.data == reply);
    EXPECT_TRUE(replied.answers.empty());
}

const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
const Bytes world = {'w', 'o', 'r', 'l', 'd'};

// What a peer's records may carry besides data, and still go on.
struct PassCase {
    const char* name;
    // The inner records sealed between "hello" and "world": type and content.
    std::vector<std::pair<std::uint8_t, Bytes>> records;
    Bytes expected;
    bool closed = false;
};

class RecordPasses : public ::testing::TestWithParam<PassCase> {};

TEST_P(RecordPasses, TheDataAroundItArrives) {
    const auto& c = GetParam();
    auto [client, server] = RecordLayerProbe::pair(0x1301);
    ByteBuffer wire;
    ASSERT_FALSE(RecordLayerProbe::seal(*client, 23, hello, wire));
    for (const auto& [type, content] : c.records) {
        ASSERT_FALSE(RecordLayerProbe::seal(*client, type, content, wire));
    }
    ASSERT_FALSE(RecordLayerProbe::seal(*client, 23, world, wire));
    const auto got = receive(*server, bytes_of(wire), 1 << 20, 100);
    EXPECT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), std::string(c.expected.begin(), c.expected.end()));
    EXPECT_EQ(server->peer_closed(), c.closed);
    EXPECT_TRUE(got.answers.empty());
}

Bytes ticket(std::size_t body) {
    Bytes message = {4, 0, static_cast<unsigned char>(body >> 8), static_cast<unsigned char>(body & 0xFF)};
    const Bytes rest = pattern(body, 9);
    message.insert(message.end(), rest.begin(), rest.end());
    return message;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

const Bytes helloWorld = {'h', 'e', 'l', 'l', 'o', 'w', 'o', 'r', 'l', 'd'};

INSTANTIATE_TEST_SUITE_P(
    Records, RecordPasses,
    ::testing::Values(
        PassCase{"ATicketIsDropped", {{22, ticket(200)}}, helloWorld},
        PassCase{"TwoTicketsInOneRecord",
                 {{22, [] {
                       Bytes two = ticket(100);
                       const Bytes other = ticket(50);
                       two.insert(two.end(), other.begin(), other.end());
                       return two;
                   }()}},
                 helloWorld},
        PassCase{"ATicketAcrossTwoRecords",
                 {{22, slice(ticket(300), 0, 10)}, {22, slice(ticket(300), 10, 304)}},
                 helloWorld},
        PassCase{"AnEmptyDataRecord", {{23, {}}}, helloWorld},
        // Sealed as type 0, so that the data's own type byte and the zeros after it are padding.
        PassCase{"DataWithPadding", {{0, {'-', 0, 23, 0, 0}}}, {'h', 'e', 'l', 'l', 'o', '-', 0, 'w', 'o', 'r', 'l', 'd'}},
        PassCase{"UserCanceled", {{21, {1, 90}}}, helloWorld},
        PassCase{"CloseNotifyEndsTheInput", {{21, {1, 0}}}, hello, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A record a peer may not send: the reason, and whether the session answers with a fatal
// alert of its own (not after the peer's own fatal alert).
struct RefusalCase {
    const char* name;
    // Seals the bad record (or spoils the wire) after a good "hello".
    void (*make)(RecordLayer& writer, ByteBuffer& wire);
    const char* reason;
    bool alerts = true;
};

class RecordRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RecordRefusals, EndTheSessionAfterTheDataBeforeThem) {
    const auto& c = GetParam();
    auto [client, server] = RecordLayerProbe::pair(0x1301);
    ByteBuffer wire;
    ASSERT_FALSE(RecordLayerProbe::seal(*client, 23, hello, wire));
    c.make(*client, wire);
    const Bytes bytes = bytes_of(wire);
    Bytes input = bytes;
    ByteBuffer answers;
    Bytes room(100);
    const std::span<unsigned char> space[] = {room};
    // The data before the bad record comes first, the refusal with the next call and every one
    // after it.
    const auto first = server->open(input, space, answers);
    EXPECT_FALSE(first.ec) << first.ec.message();
    EXPECT_EQ(std::string(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(first.delivered)), "hello");
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(first.consumed));
    const auto second = server->open(input, space, answers);
    EXPECT_THAT(second.ec.message(), HasSubstr(c.reason));
    EXPECT_EQ(second.delivered, 0u);
    EXPECT_EQ(server->open(input, space, answers).ec, second.ec);
    // Our fatal alert, sealed, and nothing sealed after it.
    EXPECT_EQ(records_in(bytes_of(answers)), c.alerts ? 1u : 0u);
    ByteBuffer after;
    const std::span<const unsigned char> pieces[] = {hello};
    EXPECT_TRUE(server->seal(pieces, SIZE_MAX, after).ec);
    EXPECT_TRUE(after.empty());
}

void seal(RecordLayer& writer, std::uint8_t type, Bytes content, ByteBuffer& wire) {
    ASSERT_FALSE(RecordLayerProbe::seal(writer, type, content, wire));
}

// The last record of `wire`, spoilt at `offset` from its start.
void spoil_last(ByteBuffer& wire, std::size_t offset, unsigned char value) {
    std::size_t at = 0;
    std::size_t last = 0;
    while (at + 5 <= wire.size()) {
        last = at;
        at += 5 + ((std::size_t(wire.data()[at + 3]) << 8) | wire.data()[at + 4]);
    }
    wire.data()[last + offset] = value;
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordRefusals,
    ::testing::Values(
        RefusalCase{"ACiphertextByteChanged",
                    [](RecordLayer& w, ByteBuffer& b) {
                        seal(w, 23, pattern(300, 1), b);
                        spoil_last(b, 5 + 100, 0x55);
                    },
                    "decryption failed or bad record mac"},
        RefusalCase{"ATagByteChanged",
                    [](RecordLayer& w, ByteBuffer& b) {
                        seal(w, 23, pattern(300, 1), b);
                        spoil_last(b, 5 + 300 + 1 + 3, 0);
                    },
                    "decryption failed or bad record mac"},
        RefusalCase{"AHeaderOfAnotherType",
                    [](RecordLayer& w, ByteBuffer& b) {
                        seal(w, 23, pattern(30, 1), b);
                        spoil_last(b, 0, 22);
                    },
                    "bad record type"},
        RefusalCase{"AnotherVersion",
                    [](RecordLayer& w, ByteBuffer& b) {
                        seal(w, 23, pattern(30, 1), b);
                        spoil_last(b, 2, 1);
                    },
                    "wrong version number"},
        RefusalCase{"ALengthPastTheLimit",
                    [](RecordLayer&, ByteBuffer& b) {
                        const unsigned char header[] = {23, 3, 3, 0x41, 0x01};
                        b.append(header, sizeof header);
                    },
                    "encrypted length too long"},
        RefusalCase{"ARecordShorterThanItsTag",
                    [](RecordLayer&, ByteBuffer& b) {
                        const unsigned char record[] = {23, 3, 3, 0, 3, 1, 2, 3};
                        b.append(record, sizeof record);
                    },
                    "decryption failed or bad record mac"},
        RefusalCase{"NoContentType", [](RecordLayer& w, ByteBuffer& b) { seal(w, 0, {0, 0, 0}, b); },
                    "unexpected message"},
        RefusalCase{"AnUnknownContentType", [](RecordLayer& w, ByteBuffer& b) { seal(w, 99, {1}, b); },
                    "unexpected record"},
        RefusalCase{"MoreDataThanARecordHolds", [](RecordLayer& w, ByteBuffer& b) { seal(w, 23, pattern(16385, 1), b); },
                    "data length too long"},
        RefusalCase{"AnAlertOfThreeBytes", [](RecordLayer& w, ByteBuffer& b) { seal(w, 21, {1, 0, 0}, b); },
                    "bad length"},
        RefusalCase{"APeersFatalAlert", [](RecordLayer& w, ByteBuffer& b) { seal(w, 21, {2, 40}, b); },
                    "alert handshake failure", false},
        RefusalCase{"AnEmptyHandshakeRecord", [](RecordLayer& w, ByteBuffer& b) { seal(w, 22, {}, b); }, "bad length"},
        RefusalCase{"AHandshakeMessageOfAnotherKind",
                    [](RecordLayer& w, ByteBuffer& b) { seal(w, 22, {20, 0, 0, 2, 1, 2}, b); },
                    "unexpected message"},
        RefusalCase{"AKeyUpdateOfAnotherValue", [](RecordLayer& w, ByteBuffer& b) { seal(w, 22, {24, 0, 0, 1, 2}, b); },
                    "bad key update"},
        RefusalCase{"AKeyUpdateOfTwoBytes", [](RecordLayer& w, ByteBuffer& b) { seal(w, 22, {24, 0, 0, 2, 0, 0}, b); },
                    "bad key update"},
        RefusalCase{"AKeyUpdateWithMoreInItsRecord",
                    [](RecordLayer& w, ByteBuffer& b) { seal(w, 22, {24, 0, 0, 1, 0, 4, 0, 0, 0}, b); },
                    "not on record boundary"},
        RefusalCase{"AHandshakeMessageTooLarge",
                    [](RecordLayer& w, ByteBuffer& b) { seal(w, 22, {4, 0x01, 0x00, 0x01}, b); },
                    "excessive message size"},
        RefusalCase{"DataInsideAHandshakeMessage",
                    [](RecordLayer& w, ByteBuffer& b) {
                        seal(w, 22, {4, 0, 0, 10, 1, 2}, b);
                        seal(w, 23, {1}, b);
                    },
                    "unexpected message"},
        RefusalCase{"ARecordFromAnotherSession",
                    [](RecordLayer&, ByteBuffer& b) {
                        auto other = RecordLayerProbe::pair(0x1303);
                        seal(*other.first, 23, pattern(30, 1), b);
                    },
                    "decryption failed or bad record mac"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordLayer, OurCloseNotifyEndsThePeersInputAndOurWrites) {
    auto [client, server] = RecordLayerProbe::pair(0x1301);
    const Bytes data = pattern(100, 1);
    ByteBuffer wire;
    const std::span<const unsigned char> pieces[] = {data};
    ASSERT_FALSE(client->seal(pieces, SIZE_MAX, wire).ec);
    client->close(wire);
    client->close(wire);
    EXPECT_EQ(records_in(bytes_of(wire)), 2u);
    const auto sealed = client->seal(pieces, SIZE_MAX, wire);
    EXPECT_THAT(sealed.ec.message(), HasSubstr("protocol is shutdown"));
    const auto got = receive(*server, bytes_of(wire), 1 << 20, 1000);
    EXPECT_FALSE(got.ec);
    EXPECT_TRUE(got.data == data);
    EXPECT_TRUE(server->peer_closed());
}

}  // namespace record_layer_test
