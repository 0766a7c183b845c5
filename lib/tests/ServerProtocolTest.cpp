// The server side's protocol object as it is made from an accepted loopback connection.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/connect.hpp>

#include <cstdint>
#include <string>

#include "protocol/ServerProtocol.h"
#include "protocol/StreamFactory.h"
#include "runtime/Runtime.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::ServerProtocol;

// The accepted end of a loopback TCP connection as a StreamWrapper, and the client's end kept
// open beside it.
struct AcceptedConnection {
    explicit AcceptedConnection(runtime::Runtime& rt)
        : strand(rt.make_strand()), client(rt.context()), acceptor(rt.context(), {asio::ip::make_address("127.0.0.1"), 0}) {
        tcp::socket accepted(strand);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(accepted);
        auto std_stream = protocol::get_std_stream(accepted);
        if (!std_stream) {
            throw std::runtime_error(std_stream.error());
        }
        auto made = protocol::new_from_stream(std::move(accepted), std::move(*std_stream));
        if (!made) {
            throw std::runtime_error(made.error());
        }
        stream.emplace(std::move(*made));
    }

    runtime::Strand strand;
    tcp::socket client;
    tcp::acceptor acceptor;
    std::optional<protocol::StreamWrapper> stream;
};

TEST(ServerProtocolTest, ANewObjectHasNoClientSession) {
    runtime::Runtime rt(1);
    AcceptedConnection connection(rt);
    const auto server = ServerProtocol::create(std::move(*connection.stream), 8192, protocol::make_random_data(), 600);

    const auto info = server.get_client_info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "there is no active client session");
}

TEST(ServerProtocolTest, KeepsWhatItWasMadeWithAndRoomForOnePayload) {
    struct Case {
        const char* name;
        std::uint32_t chunksize;
        std::size_t capacity;
    };
    const Case cases[] = {
        {"zero", 0, 0},
        {"only the flag byte", 1, 0},
        {"one payload byte", 2, 1},
        {"usual size", 8192, 8191},
    };
    runtime::Runtime rt(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcceptedConnection connection(rt);
        const auto random = protocol::make_random_data();
        auto server = ServerProtocol::create(std::move(*connection.stream), c.chunksize, random, 600);
        EXPECT_EQ(server.chunksize(), c.chunksize);
        EXPECT_EQ(server.max_rtt_payload_bytes(), 600u);
        EXPECT_EQ(server.random_data(), random);
        EXPECT_TRUE(server.connection().chunk_buffer().empty());
        EXPECT_EQ(server.connection().chunk_buffer().capacity(), c.capacity);
        EXPECT_FALSE(server.connection().shut_down());
    }
}

}  // namespace
