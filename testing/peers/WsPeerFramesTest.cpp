// The measurement peer's own WebSocket frames: the client frame headers it takes and refuses,
// the server headers it writes, and its reads over a loopback socket when frames arrive in
// pieces.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "peers/MeasurementPeerStreams.h"
#include "peers/WsPeerFrames.h"

namespace {

namespace peer = tervane::testing::peer;
namespace asio = boost::asio;
using WsError = boost::beast::websocket::error;
using Bytes = std::vector<std::uint8_t>;

const std::array<std::uint8_t, 4> key = {0x37, 0xFA, 0x21, 0x3D};

// A client frame as a client sends it: masked with `key`.
Bytes clientFrame(std::uint8_t first, const Bytes& payload) {
    Bytes frame = {first};
    if (payload.size() < 126) {
        frame.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        frame.insert(frame.end(), {0xFE, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())});
    } else {
        frame.push_back(0xFF);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<std::uint8_t>(std::uint64_t(payload.size()) >> shift));
        }
    }
    frame.insert(frame.end(), key.begin(), key.end());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame.push_back(payload[i] ^ key[i % 4]);
    }
    return frame;
}

struct HeadCase {
    const char* name;
    Bytes bytes;
    std::uint64_t length;
    std::size_t size;
};

TEST(WsPeerFramesTest, TakesEachLengthFormAndWaitsForTheWholeHeader) {
    const HeadCase cases[] = {
        {"7_bit", {0x82, 0x85, 1, 2, 3, 4}, 5, 6},
        {"16_bit", {0x82, 0xFE, 0x01, 0x00, 1, 2, 3, 4}, 256, 8},
        {"64_bit", {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}, 65536, 14},
        {"continuation_not_final", {0x00, 0x80, 1, 2, 3, 4}, 0, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t prefix = 0; prefix < c.bytes.size(); ++prefix) {
            EXPECT_EQ(peer::parseClientFrameHead(c.bytes.data(), prefix).status, peer::WsHeadStatus::Incomplete)
                << "prefix of " << prefix;
        }
        const auto parse = peer::parseClientFrameHead(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(parse.status, peer::WsHeadStatus::Complete);
        EXPECT_EQ(parse.head.length, c.length);
        EXPECT_EQ(parse.head.size, c.size);
        EXPECT_EQ(parse.head.key, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    }
}

struct RefusedCase {
    const char* name;
    Bytes bytes;
    WsError error;
};

TEST(WsPeerFramesTest, RefusesWhatAClientMustNotSend) {
    const RefusedCase cases[] = {
        {"unmasked", {0x82, 0x05}, WsError::bad_unmasked_frame},
        {"reserved_bit", {0xC2, 0x85, 1, 2, 3, 4}, WsError::bad_reserved_bits},
        {"unknown_opcode", {0x83, 0x80, 1, 2, 3, 4}, WsError::bad_opcode},
        {"fragmented_ping", {0x09, 0x80, 1, 2, 3, 4}, WsError::bad_control_fragment},
        {"long_close", {0x88, 0xFE, 0x00, 0x7E}, WsError::bad_control_size},
        {"16_bit_form_for_a_short_length", {0x82, 0xFE, 0x00, 0x7D, 1, 2, 3, 4}, WsError::bad_size},
        {"64_bit_form_for_a_16_bit_length", {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}, WsError::bad_size},
        {"length_2_pow_63", {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, WsError::bad_size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parse = peer::parseClientFrameHead(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(parse.status, peer::WsHeadStatus::Invalid);
        EXPECT_EQ(parse.error, boost::beast::websocket::make_error_code(c.error));
    }
}

TEST(WsPeerFramesTest, ServerHeadersAreUnmaskedInTheShortestForm) {
    const struct {
        std::uint64_t length;
        Bytes expected;
    } cases[] = {
        {0, {0x82, 0x00}},
        {125, {0x82, 0x7D}},
        {126, {0x82, 0x7E, 0x00, 0x7E}},
        {0xFFFF, {0x82, 0x7E, 0xFF, 0xFF}},
        {0x10000, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::array<std::uint8_t, peer::wsframe::maxServerHead> out{};
        const std::size_t size = peer::serverFrameHead(out.data(), peer::wsframe::opBinary, c.length);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)), c.expected);
    }
}

// The peer's stream over a loopback connection; the test writes the client's bytes in pieces
// of its choice, a pause after each so that they arrive apart.
class WsPeerReadTest : public ::testing::Test {
protected:
    using Ws = boost::beast::websocket::stream<asio::ip::tcp::socket>;

    void SetUp() override {
        asio::ip::tcp::acceptor acceptor(context_, {asio::ip::make_address("127.0.0.1"), 0});
        client_.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket server(context_);
        acceptor.accept(server);
        client_.set_option(asio::ip::tcp::no_delay(true));
        stream_ = std::make_unique<peer::WsPeerStream<Ws>>(Ws(std::move(server)));
    }

    // Sends the pieces from a thread of its own while the peer's read runs here.
    template <class Read>
    void run(const std::vector<Bytes>& pieces, Read read) {
        std::thread writer([&] {
            for (const auto& piece : pieces) {
                asio::write(client_, asio::buffer(piece));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        bool done = false;
        asio::co_spawn(context_, [&]() -> asio::awaitable<void> {
            co_await read(*stream_);
            done = true;
        }, [](std::exception_ptr e) {
            if (e) {
                std::rethrow_exception(e);
            }
        });
        context_.run_for(std::chrono::seconds(10));
        writer.join();
        EXPECT_TRUE(done) << "the read did not end";
    }

    static std::vector<Bytes> split(const Bytes& bytes, std::initializer_list<std::size_t> cuts) {
        std::vector<Bytes> pieces;
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            from = cut;
        }
        pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
        return pieces;
    }

    asio::io_context context_;
    asio::ip::tcp::socket client_{context_};
    std::unique_ptr<peer::WsPeerStream<Ws>> stream_;
};

TEST_F(WsPeerReadTest, ChunkSplitInItsHeaderPayloadAndFlagReadsWhole) {
    Bytes payload(70000);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    Bytes chunk = payload;
    chunk.push_back(0xFF);
    const Bytes wire = clientFrame(0x82, chunk);
    // Inside the 64-bit length, inside the key, inside the payload, before the flag byte.
    run(split(wire, {5, 12, 4000, wire.size() - 1}), [&](peer::PeerStream& stream) -> asio::awaitable<void> {
        Bytes copy(payload.size());
        std::uint8_t flag = 0;
        std::uint64_t received = 0;
        const auto ec = co_await stream.readChunk(payload.size(), copy.data(), flag, received);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(flag, 0xFF);
        EXPECT_EQ(received, chunk.size());
        EXPECT_EQ(copy, payload);
    });
}

TEST_F(WsPeerReadTest, MessageInFragmentsWithAPingBetweenIsPutTogether) {
    const Bytes first = {1, 2, 3, 4, 5};
    const Bytes second = {6, 7, 8};
    Bytes wire = clientFrame(0x02, first);  // binary, not final
    const Bytes ping = clientFrame(0x89, {9, 9});
    wire.insert(wire.end(), ping.begin(), ping.end());
    const Bytes last = clientFrame(0x80, second);  // continuation, final
    wire.insert(wire.end(), last.begin(), last.end());
    run(split(wire, {3, 11, 12}), [&](peer::PeerStream& stream) -> asio::awaitable<void> {
        Bytes message;
        const auto ec = co_await stream.readMessage(message);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(message, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    });
}

TEST_F(WsPeerReadTest, ChunkOfTheWrongSizeOrACloseEndsTheRead) {
    const Bytes shortChunk = clientFrame(0x82, {1, 2, 0x00});
    Bytes wire = shortChunk;
    const Bytes close = clientFrame(0x88, {0x03, 0xE8});
    wire.insert(wire.end(), close.begin(), close.end());
    run({wire}, [&](peer::PeerStream& stream) -> asio::awaitable<void> {
        std::uint8_t flag = 0;
        std::uint64_t received = 0;
        auto ec = co_await stream.readChunk(8, nullptr, flag, received);
        EXPECT_EQ(ec, make_error_code(boost::system::errc::message_size));
        Bytes message;
        ec = co_await stream.readMessage(message);
        EXPECT_EQ(ec, boost::beast::websocket::make_error_code(WsError::closed));
    });
}

}  // namespace
