#pragma once

// The measurement peer's own framing over its four transports. It shares no code with the
// client's stream layer, so that each side checks the other's framing; and it can write the
// malformed frames that the knobs ask for.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include "WsPeerFrames.h"
#include "protocol/TlsStream.h"
#include "runtime/Time.h"

namespace tervane::testing::peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Task = asio::awaitable<T>;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// "Everything" without Asio's default cap of 64 KiB per write step: a batch of chunks goes out
// in one system call where the socket buffer takes it.
struct TransferAll {
    std::size_t operator()(const error_code& ec, std::size_t) const { return ec ? 0 : std::size_t(1) << 30; }
};

enum class Control { Ping, Text, Close };

class PeerStream {
public:
    virtual ~PeerStream() = default;
    virtual bool isWebSocket() const = 0;
    // One protocol message.
    virtual Task<error_code> readMessage(Bytes& message) = 0;
    // One chunk of `payload` payload bytes; they are copied to `copy` when it is not null.
    // `received` grows by every byte taken off the wire.
    virtual Task<error_code> readChunk(std::size_t payload, std::uint8_t* copy, std::uint8_t& flag,
                                       std::uint64_t& received) = 0;
    virtual Task<error_code> writeMessage(std::span<const std::uint8_t> message) = 0;
    // Chunks back to back: every payload with the flag 0x00, but the last one gets `lastFlag`.
    // `zeroAfter`: each payload is followed in memory by a 0x00, which a byte stream sends as
    // the flag of every chunk but the last, so that payload and flag are one buffer (over TLS
    // a chunk is then whole records, encrypted where it lies, none of it staged).
    virtual Task<error_code> writeChunks(const std::vector<std::span<const std::uint8_t>>& payloads,
                                         std::uint8_t lastFlag, bool zeroAfter) = 0;
    // One pong of the round-trip exchange: `payload` and `flag` as one chunk.
    virtual Task<error_code> writePong(std::span<const std::uint8_t> payload, std::uint8_t flag) = 0;
    // The socket's descriptor, for a caller that answers pings on it with system calls of its
    // own (PingEcho), when the transport is plain TCP and no input is left in this stream's
    // buffer; otherwise -1.
    virtual int echoDescriptor() { return -1; }
    // Bytes as they are, below any WebSocket framing.
    virtual Task<error_code> writeRaw(std::span<const std::uint8_t> bytes) = 0;
    // A WebSocket message of exactly these bytes (byte streams: the bytes as they are).
    virtual Task<error_code> writeWholeMessage(std::span<const std::uint8_t> bytes) = 0;
    virtual Task<error_code> sendControl(Control control, std::span<const std::uint8_t> text) = 0;
    // Ends the TCP connection without a TLS close_notify or a WebSocket close frame.
    virtual void closeAbrupt() = 0;
    // TLS close_notify, WebSocket close frame (each waited for briefly), then the TCP end.
    virtual Task<void> closeGraceful() = 0;
    virtual tcp::socket& socket() = 0;
};

// Plain TCP and TLS: 2-byte big-endian length before each message; chunks are payload and
// flag byte. Input is read in large blocks and parsed from a buffer: uploads arrive at line
// rate and a read per chunk would cost more than the peer should.
template <class Stream>
class ByteStream final : public PeerStream {
public:
    explicit ByteStream(Stream stream) : stream_(std::move(stream)), input_(1 << 20) {}

    bool isWebSocket() const override { return false; }

    Task<error_code> readMessage(Bytes& message) override {
        std::array<std::uint8_t, 2> length{};
        if (auto ec = co_await take(length.data(), 2, nullptr)) {
            co_return ec;
        }
        message.resize((std::size_t(length[0]) << 8) | length[1]);
        co_return co_await take(message.data(), message.size(), nullptr);
    }

    Task<error_code> readChunk(std::size_t payload, std::uint8_t* copy, std::uint8_t& flag,
                               std::uint64_t& received) override {
        if (auto ec = co_await take(copy, payload, &received)) {
            co_return ec;
        }
        co_return co_await take(&flag, 1, &received);
    }

    Task<error_code> writeMessage(std::span<const std::uint8_t> message) override {
        const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(message.size() >> 8),
                                                    static_cast<std::uint8_t>(message.size())};
        const std::array<asio::const_buffer, 2> buffers = {asio::buffer(length),
                                                           asio::buffer(message.data(), message.size())};
        auto [ec, n] = co_await asio::async_write(stream_, buffers, TransferAll{}, tuple_awaitable);
        co_return ec;
    }

    Task<error_code> writeChunks(const std::vector<std::span<const std::uint8_t>>& payloads,
                                 std::uint8_t lastFlag, bool zeroAfter) override {
        // Gather writes of whole batches: no copy of any payload. The sequence handed to Asio
        // is a span over a reused array, which the operation copies for nothing (a vector
        // would be copied, and allocated, with every write).
        std::size_t done = 0;
        while (done < payloads.size()) {
            const std::size_t batch = std::min(payloads.size() - done, gather_.size() / 2);
            std::size_t count = 0;
            for (std::size_t i = 0; i < batch; ++i) {
                const bool last = done + i + 1 == payloads.size();
                const auto& payload = payloads[done + i];
                if (zeroAfter && !last) {
                    gather_[count++] = asio::buffer(payload.data(), payload.size() + 1);
                    continue;
                }
                gather_[count++] = asio::buffer(payload.data(), payload.size());
                gather_[count++] = asio::buffer(last ? &flagOf(lastFlag) : &flagOf(0), 1);
            }
            const std::span<const asio::const_buffer> sequence(gather_.data(), count);
            auto [ec, n] = co_await asio::async_write(stream_, sequence, TransferAll{}, tuple_awaitable);
            if (ec) {
                co_return ec;
            }
            done += batch;
        }
        co_return error_code{};
    }

    Task<error_code> writePong(std::span<const std::uint8_t> payload, std::uint8_t flag) override {
        std::size_t sent = 0;
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            // Straight to the socket, which takes a pong whole unless the client has stopped
            // reading: an asynchronous write would hand its completion to the scheduler, which
            // polls the reactor once more before the session goes on, and that lies inside
            // the client's round trip whenever the two share a processor.
            iovec parts[2] = {{const_cast<std::uint8_t*>(payload.data()), payload.size()},
                              {const_cast<std::uint8_t*>(&flagOf(flag)), 1}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            const ssize_t n = ::sendmsg(stream_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                co_return error_code(errno, boost::system::system_category());
            }
            sent = n < 0 ? 0 : static_cast<std::size_t>(n);
            if (sent == payload.size() + 1) {
                co_return error_code{};
            }
        }
        // (Short of the whole chunk, the socket took at most the payload.)
        const std::array<asio::const_buffer, 2> rest = {asio::buffer(payload.data() + sent, payload.size() - sent),
                                                        asio::buffer(&flagOf(flag), 1)};
        auto [ec, n] = co_await asio::async_write(stream_, rest, TransferAll{}, tuple_awaitable);
        co_return ec;
    }

    int echoDescriptor() override {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            return begin_ == end_ ? stream_.native_handle() : -1;
        }
        return -1;
    }

    Task<error_code> writeRaw(std::span<const std::uint8_t> bytes) override {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), TransferAll{}, tuple_awaitable);
        co_return ec;
    }
    Task<error_code> writeWholeMessage(std::span<const std::uint8_t> bytes) override { return writeRaw(bytes); }
    Task<error_code> sendControl(Control, std::span<const std::uint8_t>) override { co_return error_code{}; }

    void closeAbrupt() override {
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    Task<void> closeGraceful() override {
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            // close_notify out; the client's answer is not waited for long.
            co_await runtime::timeout(std::chrono::milliseconds(200), [](Stream& s) -> Task<void> {
                auto [ec] = co_await s.async_shutdown(tuple_awaitable);
                (void)ec;
            }(stream_));
        }
        closeAbrupt();
    }

    tcp::socket& socket() override {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            return stream_;
        } else {
            return stream_.next_layer();
        }
    }

private:
    static const std::uint8_t& flagOf(std::uint8_t value) {
        static const std::array<std::uint8_t, 256> flags = [] {
            std::array<std::uint8_t, 256> all{};
            for (int i = 0; i < 256; ++i) {
                all[i] = static_cast<std::uint8_t>(i);
            }
            return all;
        }();
        return flags[value];
    }

    // Takes `count` bytes off the input (copied to `out` unless it is null).
    Task<error_code> take(std::uint8_t* out, std::size_t count, std::uint64_t* received) {
        while (count > 0) {
            if (begin_ == end_) {
                begin_ = end_ = 0;
                auto [ec, n] = co_await stream_.async_read_some(asio::buffer(input_), tuple_awaitable);
                if (ec) {
                    co_return ec;
                }
                end_ = n;
            }
            const std::size_t step = std::min(count, end_ - begin_);
            if (out != nullptr) {
                std::memcpy(out, input_.data() + begin_, step);
                out += step;
            }
            begin_ += step;
            count -= step;
            if (received != nullptr) {
                *received += step;
            }
        }
        co_return error_code{};
    }

    Stream stream_;
    Bytes input_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::array<asio::const_buffer, 64> gather_;
};

// WebSocket (over TCP or TLS): every message and every chunk is one binary message. Beast
// does the opening handshake, the protocol messages out and the control frames; the frames in,
// and the chunks out, are the peer's own: input is read in large blocks and parsed from a
// buffer, and of an uplink chunk only the flag byte is unmasked (the payload is counted and
// dropped); downlink chunks go out many frames to a gather write, no payload copied. The
// client sends nothing between its opening handshake and the server's answer, so Beast has
// read nothing past the handshake when the peer's own reads begin.
template <class Ws>
class WsPeerStream final : public PeerStream {
public:
    explicit WsPeerStream(Ws ws) : ws_(std::move(ws)), input_(1 << 20) {
        ws_.binary(true);
        ws_.auto_fragment(false);
    }

    bool isWebSocket() const override { return true; }

    Task<error_code> readMessage(Bytes& message) override {
        message.clear();
        std::uint8_t last = 0;
        co_return co_await takeMessage(&message, nullptr, 0, last, nullptr);
    }

    Task<error_code> readChunk(std::size_t payload, std::uint8_t* copy, std::uint8_t& flag,
                               std::uint64_t& received) override {
        const std::uint64_t before = received;
        if (auto ec = co_await takeMessage(nullptr, copy, payload, flag, &received)) {
            co_return ec;
        }
        if (received - before != payload + 1) {
            co_return make_error_code(boost::system::errc::message_size);
        }
        co_return error_code{};
    }

    Task<error_code> writeMessage(std::span<const std::uint8_t> message) override {
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data(), message.size()), tuple_awaitable);
        co_return ec;
    }

    Task<error_code> writeChunks(const std::vector<std::span<const std::uint8_t>>& payloads,
                                 std::uint8_t lastFlag, bool) override {
        // Each frame is header, payload, flag; a flag and the next frame's header share one
        // small buffer, so a batch of k chunks takes 2k + 1 buffers of one gather write.
        std::size_t done = 0;
        while (done < payloads.size()) {
            const std::size_t batch = std::min(payloads.size() - done, maxBatch);
            std::size_t count = 0;
            for (std::size_t i = 0; i <= batch; ++i) {
                auto& joint = joints_[i];
                std::size_t size = 0;
                if (i > 0) {
                    joint[size++] = done + i == payloads.size() ? lastFlag : 0x00;
                }
                if (i < batch) {
                    size += serverFrameHead(joint.data() + size, wsframe::opBinary, payloads[done + i].size() + 1);
                }
                gather_[count++] = asio::buffer(joint.data(), size);
                if (i < batch) {
                    gather_[count++] = asio::buffer(payloads[done + i].data(), payloads[done + i].size());
                }
            }
            const std::span<const asio::const_buffer> sequence(gather_.data(), count);
            auto [ec, n] = co_await asio::async_write(ws_.next_layer(), sequence, TransferAll{}, tuple_awaitable);
            if (ec) {
                co_return ec;
            }
            done += batch;
        }
        co_return error_code{};
    }

    Task<error_code> writePong(std::span<const std::uint8_t> payload, std::uint8_t flag) override {
        pong_.assign(1, payload);
        co_return co_await writeChunks(pong_, flag, false);
    }

    Task<error_code> writeRaw(std::span<const std::uint8_t> bytes) override {
        auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                                                  tuple_awaitable);
        co_return ec;
    }

    Task<error_code> writeWholeMessage(std::span<const std::uint8_t> bytes) override { return writeMessage(bytes); }

    Task<error_code> sendControl(Control control, std::span<const std::uint8_t> text) override {
        if (control == Control::Ping) {
            auto [ec] = co_await ws_.async_ping({}, tuple_awaitable);
            co_return ec;
        }
        if (control == Control::Text) {
            ws_.text(true);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), tuple_awaitable);
            ws_.binary(true);
            co_return ec;
        }
        // The close frame out; the client's answer is not waited for long.
        co_await runtime::timeout(std::chrono::milliseconds(500), [](Ws& ws) -> Task<void> {
            auto [ec] = co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
            (void)ec;
        }(ws_));
        co_return error_code{};
    }

    void closeAbrupt() override {
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    Task<void> closeGraceful() override {
        co_await sendControl(Control::Close, {});
        closeAbrupt();
    }

    tcp::socket& socket() override { return beast::get_lowest_layer(ws_); }

private:
    // Chunks per gather write: 2k + 1 buffers within Asio's 64 per system call.
    static constexpr std::size_t maxBatch = 31;
    // Largest message taken, as Beast's default limit.
    static constexpr std::uint64_t maxMessage = 16 * 1024 * 1024;

    // The next frame's header, off the input.
    Task<error_code> takeHead(WsFrameHead& head) {
        for (;;) {
            const auto parse = parseClientFrameHead(input_.data() + begin_, end_ - begin_);
            if (parse.status == WsHeadStatus::Invalid) {
                co_return parse.error;
            }
            if (parse.status == WsHeadStatus::Complete) {
                head = parse.head;
                begin_ += head.size;
                co_return error_code{};
            }
            if (auto ec = co_await fill()) {
                co_return ec;
            }
        }
    }

    // More input after what is left of it, which moves to the front.
    Task<error_code> fill() {
        if (begin_ > 0) {
            std::memmove(input_.data(), input_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        auto [ec, n] = co_await ws_.next_layer().async_read_some(asio::buffer(input_.data() + end_, input_.size() - end_),
                                                                 tuple_awaitable);
        end_ += n;
        co_return ec;
    }

    // One data message off the input, its frames put together. Its payload is appended,
    // unmasked, to `whole` when that is not null, or its first `copyLimit` bytes go to `copy`
    // when that is not null; `last` is its last byte, unmasked; `received` grows by every
    // payload byte. Pings and pongs between its frames are skipped; a close frame ends the
    // read with websocket::error::closed (the peer ends the connection then).
    Task<error_code> takeMessage(Bytes* whole, std::uint8_t* copy, std::size_t copyLimit, std::uint8_t& last,
                                 std::uint64_t* received) {
        using error = websocket::error;
        bool started = false;
        std::uint64_t size = 0;
        for (;;) {
            WsFrameHead head;
            if (auto ec = co_await takeHead(head)) {
                co_return ec;
            }
            if (head.isControl()) {
                std::array<std::uint8_t, 125> body{};
                if (auto ec = co_await take(body.data(), head.length)) {
                    co_return ec;
                }
                if (head.opcode == wsframe::opClose) {
                    co_return make_error_code(error::closed);
                }
                continue;
            }
            if (head.opcode == wsframe::opContinuation && !started) {
                co_return make_error_code(error::bad_continuation);
            }
            if (head.opcode != wsframe::opContinuation && started) {
                co_return make_error_code(error::bad_data_frame);
            }
            started = true;
            if (head.length > maxMessage - size) {
                co_return make_error_code(error::message_too_big);
            }
            for (std::uint64_t offset = 0; offset < head.length;) {
                if (begin_ == end_) {
                    if (auto ec = co_await fill()) {
                        co_return ec;
                    }
                }
                const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(head.length - offset, end_ - begin_));
                std::uint8_t* bytes = input_.data() + begin_;
                if (whole != nullptr) {
                    const std::size_t at = whole->size();
                    whole->insert(whole->end(), bytes, bytes + step);
                    unmaskPayload(whole->data() + at, step, head.key, offset);
                } else if (copy != nullptr && size < copyLimit) {
                    const std::size_t part = std::min<std::size_t>(step, copyLimit - size);
                    std::memcpy(copy + size, bytes, part);
                    unmaskPayload(copy + size, part, head.key, offset);
                }
                last = static_cast<std::uint8_t>(bytes[step - 1] ^ head.key[(offset + step - 1) % 4]);
                begin_ += step;
                offset += step;
                size += step;
                if (received != nullptr) {
                    *received += step;
                }
            }
            if (head.fin) {
                co_return error_code{};
            }
        }
    }

    // `count` bytes off the input as they are (a control frame's payload is only skipped).
    Task<error_code> take(std::uint8_t* out, std::uint64_t count) {
        while (count > 0) {
            if (begin_ == end_) {
                if (auto ec = co_await fill()) {
                    co_return ec;
                }
            }
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - begin_));
            std::memcpy(out, input_.data() + begin_, step);
            out += step;
            begin_ += step;
            count -= step;
        }
        co_return error_code{};
    }

    Ws ws_;
    Bytes input_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::array<std::array<std::uint8_t, 1 + wsframe::maxServerHead>, maxBatch + 1> joints_{};
    std::array<asio::const_buffer, 2 * maxBatch + 1> gather_;
    // The one chunk of a pong, its capacity kept from pong to pong.
    std::vector<std::span<const std::uint8_t>> pong_;
};

}  // namespace tervane::testing::peer
