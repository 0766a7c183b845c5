// The client's WebSocket reads against a scripted loopback server that writes raw frames, in
// pieces with pauses between them (so that the client's reads split frames where the script
// splits them), and records what the client sends back: pongs, close frames.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/error.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "WsServerFrame.h"
#include "protocol/ClientTransport.h"
#include "runtime/Runtime.h"
#include "runtime/Spawn.h"
#include "runtime/Time.h"
#include "support/TimeFactor.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using WsError = boost::beast::websocket::error;

using ws_test::frame;

// A chunk of `payload` and a flag byte, as one binary frame.
Bytes chunk(const std::string& payload, bool last) { return frame(0x82, payload + (last ? '\xFF' : '\x00')); }

// The frames a client sent, unmasked: "<opcode>:<payload>" each.
std::vector<std::string> clientFrames(const Bytes& bytes) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 6 <= bytes.size()) {
        const std::uint8_t opcode = bytes[at] & 0x0F;
        std::uint64_t length = bytes[at + 1] & 0x7F;
        std::size_t head = 2;
        if (length == 126) {
            length = (std::uint64_t(bytes[at + 2]) << 8) | bytes[at + 3];
            head = 4;
        } else if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i) {
                length = (length << 8) | bytes[at + 2 + i];
            }
            head = 10;
        }
        if (at + head + 4 + length > bytes.size()) {
            out.push_back("cut");
            break;
        }
        const std::uint8_t* key = &bytes[at + head];
        std::string payload;
        for (std::uint64_t i = 0; i < length; ++i) {
            payload.push_back(static_cast<char>(bytes[at + head + 4 + i] ^ key[i % 4]));
        }
        out.push_back(std::to_string(opcode) + ":" + payload);
        at += head + 4 + length;
    }
    return out;
}

// Answers one client's opening handshake by hand (the first piece of the script may go out in
// the same write as the answer), then writes the script's pieces 20 ms apart and records all
// the client sends until it ends TCP or 2 s (scaled) have passed without a byte.
class ScriptedWsServer {
public:
    ScriptedWsServer(std::vector<Bytes> script, bool firstWithAnswer)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          thread_([this, script = std::move(script), firstWithAnswer] { serve(script, firstWithAnswer); }) {}
    ~ScriptedWsServer() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // After the client's connection has ended.
    std::vector<std::string> received() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return clientFrames(received_);
    }

private:
    void serve(const std::vector<Bytes>& script, bool firstWithAnswer) {
        boost::system::error_code ec;
        pollfd waiting{acceptor_.native_handle(), POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(tervane::testing::scaled(10000ms).count())) != 1) {
            return;
        }
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) {
            return;
        }
        const auto quiet = std::chrono::duration_cast<std::chrono::microseconds>(tervane::testing::scaled(2s));
        const timeval bound{static_cast<time_t>(quiet.count() / 1'000'000), static_cast<suseconds_t>(quiet.count() % 1'000'000)};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        socket.set_option(tcp::no_delay(true));
        asio::streambuf request;
        const std::size_t end = asio::read_until(socket, request, "\r\n\r\n", ec);
        if (ec) {
            return;
        }
        const std::string text(asio::buffers_begin(request.data()), asio::buffers_begin(request.data()) + end);
        const std::string keyName = "Sec-WebSocket-Key: ";
        const auto keyAt = text.find(keyName);
        const auto keyEnd = text.find("\r\n", keyAt);
        boost::beast::websocket::detail::sec_ws_accept_type accept;
        boost::beast::websocket::detail::make_sec_ws_accept(
            accept, text.substr(keyAt + keyName.size(), keyEnd - keyAt - keyName.size()));
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n";
        std::size_t next = 0;
        if (firstWithAnswer && !script.empty()) {
            answer.append(script[0].begin(), script[0].end());
            next = 1;
        }
        asio::write(socket, asio::buffer(answer), ec);
        for (; next < script.size() && !ec; ++next) {
            std::this_thread::sleep_for(20ms);
            asio::write(socket, asio::buffer(script[next]), ec);
        }
        // Plain recv: Asio's blocking read would wait out the receive timeout in poll.
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
            const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    Bytes received_;
    std::thread thread_;
};

struct ReadCase {
    const char* name;
    std::vector<Bytes> script;
    bool firstWithAnswer;
    std::vector<std::string> reads;  // each read_data's outcome: "more", "last" or the error text
    std::vector<std::string> sent;   // what the client sent back
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

std::string text(WsError e) { return make_error_code(e).message(); }

std::vector<ReadCase> readCases() {
    const Bytes first = chunk("payload", false);
    const Bytes last = chunk("payload", true);
    auto split = [](const Bytes& bytes, std::initializer_list<std::size_t> cuts) {
        std::vector<Bytes> pieces;
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            pieces.emplace_back(bytes.begin() + from, bytes.begin() + cut);
            from = cut;
        }
        pieces.emplace_back(bytes.begin() + from, bytes.end());
        return pieces;
    };
    std::vector<Bytes> splitChunks = split(first, {1, 2, 5});
    for (auto& piece : split(last, {3, 8})) {
        splitChunks.push_back(piece);
    }
    return {
        {"chunks_split_across_reads", splitChunks, false, {"more", "last"}, {}},
        {"chunk_behind_the_handshake_answer", {first, last}, true, {"more", "last"}, {}},
        {"fragmented_chunk", {frame(0x02, "pay"), frame(0x00, "load"), frame(0x80, std::string(1, '\xFF'))}, false,
         {"last"}, {}},
        {"ping_between_chunks", {first, frame(0x89, "hi"), last}, false,
         {"more", "unexpected message", "last"}, {"10:hi"}},
        {"close_in_the_middle_of_a_download", {first, first, frame(0x88, "\x03\xE8" "bye")}, false,
         {"more", "more", "WS connection closed", "WS connection closed"}, {"8:\x03\xE8"}},
        {"masked_server_frame", {first, Bytes{0x82, 0x88, 1, 2, 3, 4, 'p', 'a', 'y', 'l', 'o', 'a', 'd', 0}}, false,
         {"more", text(WsError::bad_masked_frame), text(WsError::bad_masked_frame)}, {"8:\x03\xEA"}},
        {"unknown_opcode", {Bytes{0x83, 0x01, 'x'}}, false, {text(WsError::bad_opcode)}, {"8:\x03\xEA"}},
        {"length_not_in_its_shortest_form", {Bytes{0x82, 0x7E, 0x00, 0x08}}, false, {text(WsError::bad_size)},
         {"8:\x03\xEA"}},
        {"continuation_without_a_message", {frame(0x80, "x")}, false, {text(WsError::bad_continuation)},
         {"8:\x03\xEA"}},
    };
}

runtime::Task<shared::Expected<protocol::StreamWrapper>> openClient(runtime::Strand strand, std::uint16_t port) {
    protocol::ClientStreamOptions options;
    options.host = "127.0.0.1";
    options.ws_url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    return protocol::open_client_stream(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                        std::move(options));
}

class WsClientReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WsClientReadTest, ReadsRefusesAndAnswersAsAWebSocketClientMust) {
    const auto& c = GetParam();
    ScriptedWsServer server(c.script, c.firstWithAnswer);
    runtime::Runtime rt(2);
    const auto strand = rt.make_strand();
    auto stream = rt.block_on(openClient(strand, server.port()));
    ASSERT_TRUE(stream) << stream.error();
    std::vector<std::string> reads;
    auto done = rt.block_on(runtime::spawn(strand, [&]() -> runtime::Task<void> {
                                const auto deadline = runtime::deadline_after(tervane::testing::scaled(10s));
                                std::vector<std::uint8_t> payload(7);
                                for (std::size_t i = 0; i < c.reads.size(); ++i) {
                                    auto read = co_await stream->read_data(payload, deadline);
                                    if (read) {
                                        EXPECT_EQ(std::string(payload.begin(), payload.end()), "payload");
                                        reads.push_back(*read ? "last" : "more");
                                    } else {
                                        reads.push_back(read.error());
                                    }
                                }
                            }()).join());
    ASSERT_TRUE(done);
    EXPECT_EQ(reads, c.reads);
    stream->shutdown();
    EXPECT_EQ(server.received(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(ScriptedServer, WsClientReadTest, ::testing::ValuesIn(readCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// After the server's close frame the write half writes nothing more.
TEST(WsClientReadTest, WritesFailOnceTheServerClosed) {
    ScriptedWsServer server({frame(0x88, "")}, false);
    runtime::Runtime rt(2);
    const auto strand = rt.make_strand();
    auto stream = rt.block_on(openClient(strand, server.port()));
    ASSERT_TRUE(stream) << stream.error();
    std::string readText;
    std::string messageText;
    std::string fillerText;
    auto done = rt.block_on(runtime::spawn(strand, [&]() -> runtime::Task<void> {
                                const auto deadline = runtime::deadline_after(tervane::testing::scaled(10s));
                                std::vector<std::uint8_t> payload(7);
                                auto read = co_await stream->read_data(payload, deadline);
                                readText = read ? "read" : read.error();
                                const std::uint8_t bytes[3] = {1, 2, 3};
                                auto message = co_await stream->write_message(bytes, deadline);
                                messageText = message ? "written" : message.error();
                                auto filler = co_await stream->write_filler(bytes, false, deadline);
                                fillerText = filler ? "written" : filler.error();
                            }()).join());
    ASSERT_TRUE(done);
    EXPECT_EQ(readText, "WS connection closed");
    const std::string closed = make_error_code(WsError::closed).message();
    EXPECT_EQ(messageText, closed);
    EXPECT_EQ(fillerText, closed);
    stream->shutdown();
    EXPECT_EQ(server.received(), std::vector<std::string>{"8:"});
}

}  // namespace
