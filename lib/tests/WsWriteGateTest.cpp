// The gate under a client's WebSocket: Beast's own writes (here a ping, as Beast writes a pong
// or a close frame by itself) wait for the write half's own frame on its way, so that both
// reach the wire whole; a waiting write ends when it is cancelled.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "../protocol/stream/src/WsFrame.h"
#include "peers/WsPeerFrames.h"
#include "protocol/WsWriteGate.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using ClientWs = boost::beast::websocket::stream<protocol::WsWriteGate<tcp::socket>>;
using ServerWs = boost::beast::websocket::stream<tcp::socket>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

class WsWriteGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        tcp::acceptor acceptor(context_, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client(context_);
        client.connect(acceptor.local_endpoint());
        tcp::socket server(context_);
        acceptor.accept(server);
        // Small buffers: a few hundred KiB fill them.
        client.set_option(asio::socket_base::send_buffer_size(64 * 1024));
        server.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
        client_ = std::make_unique<ClientWs>(std::move(client));
        server_ = std::make_unique<ServerWs>(std::move(server));
        bool accepted = false;
        bool connected = false;
        server_->async_accept([&](boost::system::error_code ec) { accepted = !ec; });
        client_->async_handshake("127.0.0.1", "/", [&](boost::system::error_code ec) { connected = !ec; });
        context_.run_for(std::chrono::seconds(5));
        context_.restart();
        ASSERT_TRUE(accepted && connected);
    }

    // An own frame of `payload` (flag 0xFF), as the write half builds it.
    struct OwnFrame {
        std::array<std::uint8_t, protocol::detail::wsMaxClientHeader> header{};
        std::size_t header_size = 0;
        std::uint8_t flag = 0;
        std::array<asio::const_buffer, 3> buffers() const {
            return {asio::buffer(header.data(), header_size), asio::buffer(*payload), asio::buffer(&flag, 1)};
        }
        const Bytes* payload = nullptr;
    };
    static OwnFrame ownFrame(const Bytes& payload) {
        OwnFrame frame;
        frame.payload = &payload;
        const std::uint32_t key = 0x01020304;
        frame.header_size = protocol::detail::ws_client_frame_header(frame.header.data(), payload.size() + 1, key);
        frame.flag = protocol::detail::ws_masked_byte(0xFF, payload.size(), key);
        return frame;
    }

    // Reads `count` bytes off the server's socket, below its WebSocket.
    Bytes serverTakes(std::size_t count) {
        Bytes bytes(count);
        asio::read(server_->next_layer(), asio::buffer(bytes));
        return bytes;
    }

    // The frames in `wire` from `at` on: (opcode, payload length) each, or a failed parse.
    static std::vector<std::pair<int, std::uint64_t>> frames(const Bytes& wire, std::size_t at) {
        std::vector<std::pair<int, std::uint64_t>> found;
        while (at < wire.size()) {
            const auto parse = tervane::testing::peer::parseClientFrameHead(wire.data() + at, wire.size() - at);
            if (parse.status != tervane::testing::peer::WsHeadStatus::Complete) {
                found.emplace_back(-1, 0);
                break;
            }
            found.emplace_back(parse.head.opcode, parse.head.length);
            at += parse.head.size + parse.head.length;
        }
        return found;
    }

    asio::io_context context_;
    std::unique_ptr<ClientWs> client_;
    std::unique_ptr<ServerWs> server_;
};

TEST_F(WsWriteGateTest, BeastsWriteWaitsForTheOwnFrameOnItsWay) {
    const Bytes payload(2 * 1024 * 1024, 0x5A);
    const auto frame = ownFrame(payload);
    bool own_done = false;
    bool ping_done = false;
    client_->next_layer().async_write_frame(frame.buffers(), [&](boost::system::error_code ec, std::size_t) {
        EXPECT_FALSE(ec) << ec.message();
        own_done = true;
    });
    // The frame is stuck in a full socket when Beast's ping comes.
    context_.run_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(own_done);
    client_->async_ping({}, [&](boost::system::error_code ec) {
        EXPECT_FALSE(ec) << ec.message();
        ping_done = true;
    });
    const std::size_t total = frame.header_size + payload.size() + 1 + 6;
    Bytes wire;
    std::thread reader([&] { wire = serverTakes(total); });
    context_.run_for(std::chrono::seconds(10));
    reader.join();
    EXPECT_TRUE(own_done && ping_done);
    EXPECT_EQ(frames(wire, 0), (std::vector<std::pair<int, std::uint64_t>>{{0x2, payload.size() + 1}, {0x9, 0}}));
}

TEST_F(WsWriteGateTest, WaitingWriteEndsAtOnceWhenCancelled) {
    const Bytes payload(2 * 1024 * 1024, 0x5A);
    const auto frame = ownFrame(payload);
    client_->next_layer().async_write_frame(frame.buffers(), [](boost::system::error_code, std::size_t) {});
    context_.run_for(std::chrono::milliseconds(100));
    asio::cancellation_signal cancel;
    boost::system::error_code result;
    bool done = false;
    client_->async_ping({}, asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code ec) {
        result = ec;
        done = true;
    }));
    context_.run_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(done) << "the ping went out past a frame on its way";
    cancel.emit(asio::cancellation_type::terminal);
    context_.run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(done) << "the waiting write did not end";
    EXPECT_EQ(result, asio::error::operation_aborted);
    client_->next_layer().next_layer().close();
    context_.run_for(std::chrono::milliseconds(100));
}

}  // namespace
