#pragma once

// The read and write halves of the four transports; internal to the stream layer.

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>

#include "IoDeadline.h"
#include "WsFrame.h"
#include "WsInbound.h"
#include "protocol/StreamFactory.h"

namespace protocol::detail {

inline constexpr const char* textWrongStrand = "stream used outside the strand of its connection";

inline bool is_end_of_stream(const boost::system::error_code& ec) {
    // A TLS peer that closes its TCP side without close_notify ends the stream just the same:
    // in the middle of a frame the read fails either way.
    return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

// The text of a failed step: `at_end` when the stream ended there. A plain function: GCC 12
// mishandles temporaries of a conditional expression inside co_return.
inline std::string failure_text(const boost::system::error_code& ec, const char* at_end, const IoDeadline& deadline);

// Completion condition "everything" without Asio's default cap of 64 KiB per step: a chunk of
// 64 KiB and its flag byte then take one system call instead of two, and a batch one instead of
// one per 64 KiB.
struct TransferAll {
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
        return ec ? 0 : std::size_t(1) << 30;
    }
};

// The most chunks one gathered write hands the socket (a payload and a flag byte each; the
// system takes at most 1024 buffers per call).
inline constexpr std::size_t maxGatheredChunks = 16;

inline const std::uint8_t* flag_byte(bool last) {
    static constexpr std::uint8_t flags[2] = {chunkFlagMore, chunkFlagLast};
    return &flags[last ? 1 : 0];
}

inline std::string io_error_text(const boost::system::error_code& ec, const IoDeadline& deadline) {
    if (ec == boost::asio::error::operation_aborted && deadline.expired()) {
        return runtime::deadlineElapsed;
    }
    return ec.message();
}

inline std::string failure_text(const boost::system::error_code& ec, const char* at_end, const IoDeadline& deadline) {
    if (is_end_of_stream(ec)) {
        return at_end;
    }
    return io_error_text(ec, deadline);
}

inline std::string write_failure_text(const boost::system::error_code& ec, std::size_t written, const IoDeadline& deadline) {
    if (ec == boost::asio::error::no_buffer_space && written == 0) {
        return "write zero";
    }
    return io_error_text(ec, deadline);
}

// TCP and TLS: length-prefixed messages, chunks as payload plus flag byte.
template <class Stream>
class ByteStreamReadHalf final : public GenericReadHalf {
public:
    ByteStreamReadHalf(std::shared_ptr<Stream> stream, const runtime::Strand& strand)
        : stream_(std::move(stream)), deadline_(strand) {}

    Task<shared::Expected<void>> read_message(Bytes& buffer, Deadline deadline) override {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        std::array<std::uint8_t, 2> length{};
        auto [ec, n] = co_await deadline_.run([&](auto token) {
            return boost::asio::async_read(*stream_, boost::asio::buffer(length), TransferAll{}, std::move(token));
        });
        if (ec) {
            co_return shared::fail(failure_text(ec, textUnexpectedEof, deadline_));
        }
        buffer.resize((std::size_t(length[0]) << 8) | length[1]);
        if (buffer.empty()) {
            co_return shared::Expected<void>{};
        }
        auto [ec2, n2] = co_await deadline_.run([&](auto token) {
            return boost::asio::async_read(*stream_, boost::asio::buffer(buffer), TransferAll{}, std::move(token));
        });
        if (ec2) {
            co_return shared::fail(failure_text(ec2, textEarlyEof, deadline_));
        }
        co_return shared::Expected<void>{};
    }

    Task<shared::Expected<bool>> read_data(std::span<std::uint8_t> payload, Deadline deadline) override {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        std::uint8_t flag = 0;
        const std::array<boost::asio::mutable_buffer, 2> buffers = {
            boost::asio::buffer(payload.data(), payload.size()), boost::asio::buffer(&flag, 1)};
        auto [ec, n] = co_await deadline_.run(
            [&](auto token) { return boost::asio::async_read(*stream_, buffers, TransferAll{}, std::move(token)); });
        if (ec) {
            co_return shared::fail(failure_text(ec, n < payload.size() ? textEarlyEof : textUnexpectedEof, deadline_));
        }
        co_return flag == chunkFlagLast;
    }

private:
    std::shared_ptr<Stream> stream_;
    IoDeadline deadline_;
};

template <class Stream>
class ByteStreamWriteHalf final : public GenericWriteHalf {
public:
    ByteStreamWriteHalf(std::shared_ptr<Stream> stream, const runtime::Strand& strand)
        : stream_(std::move(stream)), deadline_(strand) {
        if constexpr (sendsAtOnce) {
            // Only the direct sends of write_data see this mode (they then get would_block in
            // place of a wait); Asio's asynchronous operations work the same either way.
            boost::system::error_code ignored;
            stream_->non_blocking(true, ignored);
        }
    }

    Task<shared::Expected<void>> write_message(std::span<const std::uint8_t> bytes, Deadline deadline) override {
        if (bytes.size() > maxFramedMessageSize) {
            co_return shared::fail("protocol message of " + std::to_string(bytes.size()) +
                                   " bytes does not fit the 16-bit length of its frame");
        }
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(bytes.size() >> 8),
                                                    static_cast<std::uint8_t>(bytes.size() & 0xFF)};
        const std::array<boost::asio::const_buffer, 2> buffers = {boost::asio::buffer(length),
                                                                  boost::asio::buffer(bytes.data(), bytes.size())};
        co_return co_await write(buffers);
    }

    // A ping over TCP leaves in the call itself when the socket takes it whole, which it does
    // unless the server has stopped reading: no completion goes through the scheduler, which
    // would poll the reactor once more before the caller goes on to wait for the next ping's
    // time, and that lies inside the round trip whenever the server's thread was woken onto
    // this processor. A caller that writes chunk after chunk this way must yield on its own
    // (the pings pause between each other); the uplink's filler goes through write_filler.
    Task<shared::Expected<void>> write_data(std::span<const std::uint8_t> payload, bool last,
                                            Deadline deadline) override {
        return write_chunk(payload, last, deadline, sendsAtOnce);
    }

    Task<shared::Expected<void>> write_filler(std::span<const std::uint8_t> payload, bool last,
                                              Deadline deadline) override {
        return write_chunk(payload, last, deadline, false);
    }

    Task<shared::Expected<void>> write_chunks(std::span<const std::span<const std::uint8_t>> payloads, bool last,
                                              Deadline deadline) override {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        // Payloads and flags gathered straight from the caller's buffers: over TCP one system
        // call for up to maxGatheredChunks chunks while the socket takes them; over TLS the
        // stream encrypts the whole batch into full records and sends them together.
        std::size_t done = 0;
        while (done < payloads.size()) {
            const std::size_t n = std::min(payloads.size() - done, maxGatheredChunks);
            for (std::size_t i = 0; i < n; ++i) {
                const auto& payload = payloads[done + i];
                gather_[2 * i] = boost::asio::buffer(payload.data(), payload.size());
                gather_[2 * i + 1] = boost::asio::buffer(flag_byte(last && done + i + 1 == payloads.size()), 1);
            }
            auto written = co_await write(std::span<const boost::asio::const_buffer>(gather_.data(), 2 * n));
            if (!written) {
                co_return written;
            }
            done += n;
        }
        co_return shared::Expected<void>{};
    }

    // Over TCP and TLS filler goes out as it is, so it is written as any chunk.
    Task<shared::Expected<void>> write_filler_chunks(std::span<const std::span<const std::uint8_t>> payloads,
                                                     bool last, Deadline deadline) override {
        return write_chunks(payloads, last, deadline);
    }

private:
    static constexpr bool sendsAtOnce = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;

    Task<shared::Expected<void>> write_chunk(std::span<const std::uint8_t> payload, bool last, Deadline deadline,
                                             bool at_once) {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        std::size_t sent = 0;
        if constexpr (sendsAtOnce) {
            if (at_once && !broken_) {
                const std::array<boost::asio::const_buffer, 2> whole = {
                    boost::asio::buffer(payload.data(), payload.size()), boost::asio::buffer(flag_byte(last), 1)};
                boost::system::error_code ec;
                sent = stream_->send(whole, 0, ec);
                if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::interrupted) {
                    broken_ = write_failure_text(ec, sent, deadline_);
                    co_return shared::fail(*broken_);
                }
                if (sent == payload.size() + 1) {
                    co_return shared::Expected<void>{};
                }
            }
        }
        // What the socket did not take at once (all of it, on the other transports) goes out
        // through the reactor.
        // (Short of the whole chunk, the socket took at most the payload.)
        const std::array<boost::asio::const_buffer, 2> rest = {
            boost::asio::buffer(payload.data() + sent, payload.size() - sent), boost::asio::buffer(flag_byte(last), 1)};
        co_return co_await write(rest);
    }

    template <class Buffers>
    Task<shared::Expected<void>> write(const Buffers& buffers) {
        if (broken_) {
            co_return shared::fail(*broken_);
        }
        auto [ec, n] = co_await deadline_.run(
            [&](auto token) { return boost::asio::async_write(*stream_, buffers, TransferAll{}, std::move(token)); });
        if (ec) {
            auto text = write_failure_text(ec, n, deadline_);
            if (ec != boost::asio::error::operation_aborted) {
                broken_ = text;
            }
            co_return shared::fail(std::move(text));
        }
        co_return shared::Expected<void>{};
    }

    std::shared_ptr<Stream> stream_;
    IoDeadline deadline_;
    // The buffer sequence of a gathered write, reused: a vector would be allocated per write.
    std::array<boost::asio::const_buffer, 2 * maxGatheredChunks> gather_;
    // A write that failed on the socket (not a cancelled one) leaves the stream broken, and
    // Asio's reactor then waits for the socket to turn writable before it even tries the next
    // send: on a socket shut down or reset, whose last readiness change has passed, that never
    // happens and the next write would wait forever. Every later write fails at once instead.
    std::optional<std::string> broken_;
};

// A client frame of our own, masked, of at most a control frame's payload: the read half's
// answers to pings and its close frames.
class WsControlFrame {
public:
    std::span<const std::uint8_t> build(std::uint8_t opcode, std::span<const std::uint8_t> payload, std::uint32_t key) {
        const std::size_t length = std::min(payload.size(), wsframe::maxControlPayload);
        bytes_[0] = static_cast<std::uint8_t>(0x80 | opcode);
        bytes_[1] = static_cast<std::uint8_t>(0x80 | length);
        for (std::size_t i = 0; i < 4; ++i) {
            bytes_[2 + i] = static_cast<std::uint8_t>(key >> (8 * (3 - i)));
        }
        for (std::size_t i = 0; i < length; ++i) {
            bytes_[6 + i] = ws_masked_byte(payload[i], i, key);
        }
        return {bytes_.data(), 6 + length};
    }

private:
    std::array<std::uint8_t, 6 + wsframe::maxControlPayload> bytes_{};
};

// How much a WebSocket read takes in ahead of the caller's buffer. The bulk of a data frame is
// read straight into the caller's buffer; what comes behind it in the same system call (the
// next frames' headers and first bytes) lands here and is copied out.
inline constexpr std::size_t wsReadAhead = 16 * 1024;

// WebSocket: every message and every chunk is one binary message. The server's frames are read
// off the layer under Beast's stream and taken apart by WsInbound: a chunk's payload lands in
// the caller's buffer without a pass through Beast's. A ping is answered with a pong and fails
// the read waiting for a message, as a pong does; a close frame is answered with a close frame
// and ends the WebSocket; a frame that breaks the protocol gets a close frame with the reason's
// code and ends it. The write half then writes nothing more.
template <class Ws>
class WsReadHalf final : public GenericReadHalf {
public:
    WsReadHalf(std::shared_ptr<Ws> ws, const runtime::Strand& strand)
        : ws_(std::move(ws)), deadline_(strand), inbound_(wsReadAhead) {
        inbound_.stage(ws_->next_layer().take_handshake_rest());
    }

    Task<shared::Expected<void>> read_message(Bytes& buffer, Deadline deadline) override {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        buffer.clear();
        for (;;) {
            const auto event = inbound_.next(std::numeric_limits<std::size_t>::max());
            if (event.kind == WsInbound::Kind::NeedMore) {
                if (auto failure = co_await fill()) {
                    co_return shared::fail(std::move(*failure));
                }
                continue;
            }
            if (event.kind != WsInbound::Kind::Data) {
                co_return shared::fail(co_await answer(event));
            }
            if (!event.text) {
                buffer.insert(buffer.end(), event.bytes, event.bytes + event.size);
            }
            if (event.message_end) {
                if (event.text) {
                    co_return shared::fail(textUnexpectedMessage);
                }
                co_return shared::Expected<void>{};
            }
        }
    }

    Task<shared::Expected<bool>> read_data(std::span<std::uint8_t> payload, Deadline deadline) override {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        // The message goes straight into the caller's buffer, its last byte into the flag.
        const std::size_t wanted = payload.size() + 1;
        std::size_t got = 0;
        std::uint8_t flag = 0;
        bool text = false;
        bool too_long = false;
        auto put = [&](const std::uint8_t* bytes, std::size_t n) {
            const std::size_t into_payload = got < payload.size() ? std::min(n, payload.size() - got) : 0;
            if (into_payload > 0) {  // a message's end may come with no bytes (and no pointer)
                std::memcpy(payload.data() + got, bytes, into_payload);
            }
            if (n > into_payload) {
                flag = bytes[into_payload];
            }
            got += n;
        };
        for (;;) {
            const bool skipping = text || too_long;
            const auto event = inbound_.next(skipping ? std::numeric_limits<std::size_t>::max() : wanted - got);
            if (event.kind == WsInbound::Kind::NeedMore) {
                const std::size_t direct =
                    skipping ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(inbound_.direct_payload(), wanted - got));
                std::optional<std::string> failure;
                if (direct > 0) {
                    failure = co_await fill_direct(payload, &flag, got, direct);
                } else {
                    failure = co_await fill();
                }
                if (failure) {
                    co_return shared::fail(std::move(*failure));
                }
                continue;
            }
            if (event.kind != WsInbound::Kind::Data) {
                co_return shared::fail(co_await answer(event));
            }
            if (event.text) {
                text = true;
            } else if (!too_long) {
                if (event.size == 0 && !event.message_end && got == wanted) {
                    // Longer than a chunk: the rest is skipped so that the next message is read whole.
                    too_long = true;
                } else {
                    put(event.bytes, event.size);
                }
            }
            if (!event.message_end) {
                continue;
            }
            if (text) {
                co_return shared::fail(textUnexpectedMessage);
            }
            if (got == 0) {
                co_return shared::fail(textEmptyMessage);
            }
            if (too_long || got != wanted) {
                co_return shared::fail(textUnexpectedSize);
            }
            co_return flag == chunkFlagLast;
        }
    }

private:
    auto& socket() { return ws_->next_layer().next_layer(); }

    std::optional<std::string> read_failure(const boost::system::error_code& ec) {
        if (is_end_of_stream(ec)) {
            return std::string(textNoMessage);
        }
        return io_error_text(ec, deadline_);
    }

    // More bytes into the staging area.
    Task<std::optional<std::string>> fill() {
        const auto space = inbound_.space();
        auto [ec, n] = co_await deadline_.run([&](auto token) {
            return socket().async_read_some(boost::asio::buffer(space.data(), space.size()), std::move(token));
        });
        inbound_.filled(n);
        if (ec) {
            co_return read_failure(ec);
        }
        co_return std::nullopt;
    }

    // Up to `direct` payload bytes of the current frame into the caller's buffer at `got` (the
    // flag byte last), whatever follows them into the staging area.
    Task<std::optional<std::string>> fill_direct(std::span<std::uint8_t> payload, std::uint8_t* flag, std::size_t& got,
                                                 std::size_t direct) {
        std::array<boost::asio::mutable_buffer, 3> buffers;
        std::size_t count = 0;
        const std::size_t end = got + direct;
        if (got < payload.size()) {
            buffers[count++] = boost::asio::buffer(payload.data() + got, std::min(end, payload.size()) - got);
        }
        if (end > payload.size()) {
            buffers[count++] = boost::asio::buffer(flag, 1);
        }
        const auto space = inbound_.space();
        buffers[count++] = boost::asio::buffer(space.data(), space.size());
        auto [ec, n] = co_await deadline_.run([&](auto token) {
            return socket().async_read_some(std::span<const boost::asio::mutable_buffer>(buffers.data(), count),
                                            std::move(token));
        });
        const std::size_t taken = std::min(n, direct);
        inbound_.took_direct(taken);
        got += taken;
        inbound_.filled(n - taken);
        if (ec) {
            co_return read_failure(ec);
        }
        co_return std::nullopt;
    }

    // What a control frame or a broken frame does to the read, answered on the wire first.
    Task<std::string> answer(const WsInbound::Event& event) {
        using Kind = WsInbound::Kind;
        switch (event.kind) {
            case Kind::Ping:
                co_await send_control(wsframe::opPong, {event.bytes, event.size});
                co_return textUnexpectedMessage;
            case Kind::Close:
                if (!ws_->next_layer().closed()) {
                    // The server's close code back (none when it sent none).
                    co_await send_control(wsframe::opClose, {event.bytes, std::min<std::size_t>(event.size, 2)});
                }
                co_return textWsClosed;
            case Kind::Failed: {
                if (!ws_->next_layer().closed()) {
                    const auto code = close_code_of(event.error);
                    const std::array<std::uint8_t, 2> body = {static_cast<std::uint8_t>(code >> 8),
                                                              static_cast<std::uint8_t>(code & 0xFF)};
                    co_await send_control(wsframe::opClose, body);
                }
                co_return event.error.message();
            }
            default:
                co_return textUnexpectedMessage;
        }
    }

    static std::uint16_t close_code_of(const boost::system::error_code& ec) {
        namespace websocket = boost::beast::websocket;
        if (ec == websocket::error::message_too_big) {
            return websocket::close_code::too_big;
        }
        if (ec == websocket::error::bad_frame_payload) {
            return websocket::close_code::bad_payload;
        }
        return websocket::close_code::protocol_error;
    }

    // One control frame of our own; a close frame ends what the write half may write. Its
    // failure is left to the next read or write to find.
    Task<void> send_control(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
        auto& gate = ws_->next_layer();
        if (opcode == wsframe::opClose) {
            gate.set_closed();
        }
        const auto frame = control_.build(opcode, payload, keys_.next());
        co_await deadline_.run([&](auto token) {
            return gate.async_write_frame(boost::asio::buffer(frame.data(), frame.size()), std::move(token));
        });
    }

    std::shared_ptr<Ws> ws_;
    IoDeadline deadline_;
    WsInbound inbound_;
    WsMaskKeys keys_;
    WsControlFrame control_;
};

template <class Ws>
class WsWriteHalf final : public GenericWriteHalf {
public:
    WsWriteHalf(std::shared_ptr<Ws> ws, const runtime::Strand& strand) : ws_(std::move(ws)), deadline_(strand) {}

    Task<shared::Expected<void>> write_message(std::span<const std::uint8_t> bytes, Deadline deadline) override {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        co_return co_await write(boost::asio::buffer(bytes.data(), bytes.size()));
    }

    Task<shared::Expected<void>> write_data(std::span<const std::uint8_t> payload, bool last,
                                            Deadline deadline) override {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        const std::array<boost::asio::const_buffer, 2> buffers = {boost::asio::buffer(payload.data(), payload.size()),
                                                                  boost::asio::buffer(flag_byte(last), 1)};
        co_return co_await write(buffers);
    }

    // A client must mask every frame so that no byte on the wire is chosen by whoever chose the
    // payload (a script in a browser, against caches and proxies on the way). Filler payload is
    // our own pseudo-random data, seeded from the system's entropy source: on the wire it is as
    // unpredictable as any masked payload, so masking it would only spend a pass over every
    // byte, at both ends. The frame is our own: a fresh masking key, the payload as it is (the
    // server unmasks it into other random bytes, which it counts and drops), only the flag byte
    // masked, so that it arrives as given. Messages and pings, whose bytes count, still go
    // through Beast, masked. Rejected alternative: masking the shared random data once and
    // deriving each chunk's key from its offset would deliver the bytes exactly, but binds the
    // stream layer to how the caller lays out its buffer, and reuses one key for a whole run.
    Task<shared::Expected<void>> write_filler(std::span<const std::uint8_t> payload, bool last,
                                              Deadline deadline) override {
        const std::array<std::span<const std::uint8_t>, 1> one = {payload};
        co_return co_await write_filler_chunks(one, last, deadline);
    }

    // Filler frames as write_filler makes them, a batch of them gathered into one write: over
    // TCP one system call for up to maxGatheredChunks frames while the socket takes them.
    Task<shared::Expected<void>> write_filler_chunks(std::span<const std::span<const std::uint8_t>> payloads,
                                                     bool last, Deadline deadline) override {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        auto& gate = ws_->next_layer();
        std::size_t done = 0;
        while (done < payloads.size()) {
            if (broken_) {
                co_return shared::fail(*broken_);
            }
            if (!ws_->is_open() || gate.closed()) {
                // What Beast's own write says once the WebSocket is closing or closed.
                co_return shared::fail(io_error_text(boost::beast::websocket::error::closed, deadline_));
            }
            const std::size_t n = std::min(payloads.size() - done, maxGatheredChunks);
            for (std::size_t i = 0; i < n; ++i) {
                const auto& payload = payloads[done + i];
                const std::uint32_t key = keys_.next();
                const std::size_t header_size = ws_client_frame_header(headers_[i].data(), payload.size() + 1, key);
                flags_[i] = ws_masked_byte(*flag_byte(last && done + i + 1 == payloads.size()), payload.size(), key);
                // Over TLS the stream gathers headers and flags into full records with the
                // payloads around them, so each frame goes as three pieces there too.
                gather_[3 * i] = boost::asio::buffer(headers_[i].data(), header_size);
                gather_[3 * i + 1] = boost::asio::buffer(payload.data(), payload.size());
                gather_[3 * i + 2] = boost::asio::buffer(&flags_[i], 1);
            }
            const std::span<const boost::asio::const_buffer> buffers(gather_.data(), 3 * n);
            auto result = co_await deadline_.run(
                [&](auto token) { return gate.async_write_frame(buffers, std::move(token)); });
            if (auto [ec, written] = result; ec) {
                auto text = io_error_text(ec, deadline_);
                if (written > 0) {
                    // Part of a frame went out: nothing written after it would be read right.
                    broken_ = text;
                }
                co_return shared::fail(std::move(text));
            }
            done += n;
        }
        co_return shared::Expected<void>{};
    }

private:
    template <class Buffers>
    Task<shared::Expected<void>> write(const Buffers& buffers) {
        if (broken_) {
            co_return shared::fail(*broken_);
        }
        if (ws_->next_layer().closed()) {
            co_return shared::fail(io_error_text(boost::beast::websocket::error::closed, deadline_));
        }
        auto [ec, n] = co_await deadline_.run([&](auto token) { return ws_->async_write(buffers, std::move(token)); });
        if (ec) {
            co_return shared::fail(io_error_text(ec, deadline_));
        }
        co_return shared::Expected<void>{};
    }

    std::shared_ptr<Ws> ws_;
    IoDeadline deadline_;
    WsMaskKeys keys_;
    // A gathered batch's frame headers, masked flag bytes and buffer sequence, reused.
    std::array<std::array<std::uint8_t, wsMaxClientHeader>, maxGatheredChunks> headers_{};
    std::array<std::uint8_t, maxGatheredChunks> flags_{};
    std::array<boost::asio::const_buffer, 3 * maxGatheredChunks> gather_;
    std::optional<std::string> broken_;
};

}  // namespace protocol::detail
