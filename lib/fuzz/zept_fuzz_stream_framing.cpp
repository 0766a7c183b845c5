// Feeds arbitrary bytes, as a peer would send them, to the TCP/TLS read half of the stream
// layer: protocol messages and data chunks in an order and with a chunk size that the input
// chooses. Every read must end (the bytes end with the stream), no message may exceed the
// 16-bit frame length, and nothing may crash or read out of bounds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>

#include "../protocol/stream/src/Halves.h"
#include "runtime/Runtime.h"

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t payload = static_cast<std::size_t>(data[0]) * 3;
    const std::uint8_t plan = data[1];
    asio::io_context io;
    const runtime::Strand strand = asio::make_strand(io);
    auto reader = std::make_shared<Socket>(strand);
    Socket writer(io);
    asio::local::connect_pair(*reader, writer);
    asio::write(writer, asio::buffer(data + 2, size - 2));
    writer.shutdown(Socket::shutdown_send);

    protocol::detail::ByteStreamReadHalf<Socket> half(reader, strand);
    bool ended = false;
    asio::co_spawn(
        strand,
        [](protocol::detail::ByteStreamReadHalf<Socket>& half, std::size_t payload, std::uint8_t plan,
           bool& ended) -> runtime::Task<void> {
            protocol::Bytes message;
            protocol::Bytes chunk(payload);
            unsigned step = 0;
            for (;;) {
                const bool chunk_next = ((plan >> (step++ % 8)) & 1) != 0;
                if (chunk_next) {
                    auto read = co_await half.read_data(chunk, std::nullopt);
                    if (!read) {
                        break;
                    }
                    if (chunk.size() != payload) {
                        std::abort();
                    }
                } else {
                    auto read = co_await half.read_message(message, std::nullopt);
                    if (!read) {
                        break;
                    }
                    if (message.size() > protocol::maxFramedMessageSize) {
                        std::abort();
                    }
                }
            }
            ended = true;
        }(half, payload, plan, ended),
        asio::detached);
    io.run();
    if (!ended) {
        std::abort();
    }
    return 0;
}
