#pragma once

// The read and write halves of the four transports; internal to the stream layer.

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>

#include "IoDeadline.h"
#include "WsFrame.h"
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

// How long a server that ended the WebSocket (a close frame, or a frame that breaks the
// protocol) may keep the TCP connection open before the client stops waiting for it.
inline constexpr const char* textWsBroken = "the server broke the WebSocket protocol";
inline constexpr auto wsCloseTimeout = std::chrono::milliseconds(1000);

// Bounds the closing handshake of a WebSocket read. Once the WebSocket has stopped being open
// during a read (the stream answers the server's close frame or fails the connection, then
// waits for the server to end TCP), the handshake gets wsCloseTimeout; then the socket's
// receiving side is shut, the wait ends at once, and the read completes with the WebSocket's
// own reason. One timer per connection, armed only while a read is under way and re-armed a
// few times a second, never per message.
template <class Ws>
class WsCloseWatch {
public:
    WsCloseWatch(Ws& ws, const runtime::Strand& strand) : state_(std::make_shared<State>(ws, strand)) {}
    WsCloseWatch(const WsCloseWatch&) = delete;
    WsCloseWatch& operator=(const WsCloseWatch&) = delete;
    ~WsCloseWatch() {
        state_->ws = nullptr;
        state_->timer.cancel();
    }

private:
    static constexpr auto period = std::chrono::milliseconds(200);

    struct State {
        State(Ws& ws, const runtime::Strand& strand) : ws(&ws), timer(strand) {}
        Ws* ws;
        boost::asio::steady_timer timer;
        bool armed = false;
        bool reading = false;
        bool shut = false;
        std::optional<runtime::Clock::time_point> closing_since;
    };

    static void arm(const std::shared_ptr<State>& state) {
        state->armed = true;
        state->timer.expires_after(period);
        state->timer.async_wait([weak = std::weak_ptr(state)](boost::system::error_code ec) {
            auto locked = weak.lock();
            if (!locked) {
                return;
            }
            locked->armed = false;
            if (ec || !locked->ws || !locked->reading || locked->shut) {
                return;
            }
            if (!locked->ws->is_open()) {
                const auto now = runtime::Clock::now();
                if (!locked->closing_since) {
                    locked->closing_since = now;
                } else if (now - *locked->closing_since >= wsCloseTimeout) {
                    boost::system::error_code ignored;
                    boost::beast::get_lowest_layer(*locked->ws).shutdown(boost::asio::socket_base::shutdown_receive, ignored);
                    locked->shut = true;
                    return;
                }
            }
            arm(locked);
        });
    }

public:
    // True once the watch has cut a closing handshake short.
    bool cut() const { return state_->shut; }

    // Marks one read under way for its scope.
    class Reading {
    public:
        explicit Reading(WsCloseWatch& watch) : state_(*watch.state_) {
            state_.reading = true;
            if (!state_.armed) {
                arm(watch.state_);
            }
        }
        ~Reading() { state_.reading = false; }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        State& state_;
    };

private:
    std::shared_ptr<State> state_;
};

// What the read half of a WebSocket saw besides data, shared with its control callback.
struct WsControlState {
    IoDeadline* read_deadline = nullptr;
    bool unexpected_frame = false;
    bool close_received = false;
};

// WebSocket: every message and every chunk is one binary message.
template <class Ws>
class WsReadHalf final : public GenericReadHalf {
public:
    WsReadHalf(std::shared_ptr<Ws> ws, const runtime::Strand& strand)
        : ws_(std::move(ws)), deadline_(strand), close_watch_(*ws_, strand), control_(std::make_shared<WsControlState>()) {
        control_->read_deadline = &deadline_;
        // Pings and pongs are no part of the protocol: one that arrives fails the read waiting
        // for a message at once (Beast would otherwise answer it and read on).
        ws_->control_callback([weak = std::weak_ptr(control_)](boost::beast::websocket::frame_type kind,
                                                               boost::beast::string_view) {
            auto control = weak.lock();
            if (!control) {
                return;
            }
            if (kind == boost::beast::websocket::frame_type::close) {
                control->close_received = true;
                return;
            }
            control->unexpected_frame = true;
            control->read_deadline->interrupt();
        });
    }
    Task<shared::Expected<void>> read_message(Bytes& buffer, Deadline deadline) override {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        control_->unexpected_frame = false;
        const typename WsCloseWatch<Ws>::Reading reading(close_watch_);
        message_.clear();
        auto [ec, n] = co_await deadline_.run([&](auto token) { return ws_->async_read(message_, std::move(token)); });
        if (auto failure = check(ec)) {
            co_return shared::fail(std::move(*failure));
        }
        const auto data = message_.cdata();
        const auto* bytes = static_cast<const std::uint8_t*>(data.data());
        buffer.assign(bytes, bytes + data.size());
        co_return shared::Expected<void>{};
    }

    Task<shared::Expected<bool>> read_data(std::span<std::uint8_t> payload, Deadline deadline) override {
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        control_->unexpected_frame = false;
        const typename WsCloseWatch<Ws>::Reading reading(close_watch_);
        // The message goes straight into the caller's buffer, its last byte into the flag.
        const std::size_t wanted = payload.size() + 1;
        std::size_t got = 0;
        std::uint8_t flag = 0;
        do {
            std::array<boost::asio::mutable_buffer, 2> buffers = {
                boost::asio::buffer(payload.data() + std::min(got, payload.size()),
                                    payload.size() - std::min(got, payload.size())),
                boost::asio::buffer(&flag, got > payload.size() ? 0 : 1)};
            auto [ec, n] = co_await deadline_.run(
                [&](auto token) { return ws_->async_read_some(buffers, std::move(token)); });
            if (auto failure = check(ec)) {
                co_return shared::fail(std::move(*failure));
            }
            got += n;
            if (got == wanted && !ws_->is_message_done()) {
                // Longer than a chunk: skip the rest so that the next message is read whole.
                co_await drain();
                co_return shared::fail(textUnexpectedSize);
            }
        } while (!ws_->is_message_done());
        if (!ws_->got_binary()) {
            co_return shared::fail(textUnexpectedMessage);
        }
        if (got == 0) {
            co_return shared::fail(textEmptyMessage);
        }
        if (got != wanted) {
            co_return shared::fail(textUnexpectedSize);
        }
        co_return flag == chunkFlagLast;
    }

private:
    std::optional<std::string> check(const boost::system::error_code& ec) {
        if (control_->unexpected_frame) {
            return std::string(textUnexpectedMessage);
        }
        if (!ec) {
            if (ws_->is_message_done() && !ws_->got_binary()) {
                return std::string(textUnexpectedMessage);
            }
            return std::nullopt;
        }
        if (ec == boost::beast::websocket::error::closed) {
            return std::string(textWsClosed);
        }
        if (close_watch_.cut() && is_end_of_stream(ec)) {
            // Over TLS the cut handshake hides the WebSocket's own reason behind the TLS
            // stream's end: what is known is whether the server had sent a close frame.
            return std::string(control_->close_received ? textWsClosed : textWsBroken);
        }
        if (is_end_of_stream(ec)) {
            return std::string(textNoMessage);
        }
        return io_error_text(ec, deadline_);
    }

    Task<void> drain() {
        std::array<std::uint8_t, 4096> scratch{};
        while (!ws_->is_message_done()) {
            auto [ec, n] = co_await deadline_.run(
                [&](auto token) { return ws_->async_read_some(boost::asio::buffer(scratch), std::move(token)); });
            if (ec) {
                co_return;
            }
        }
    }

    std::shared_ptr<Ws> ws_;
    IoDeadline deadline_;
    WsCloseWatch<Ws> close_watch_;
    std::shared_ptr<WsControlState> control_;
    boost::beast::flat_buffer message_;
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
        if (!deadline_.on_strand()) {
            co_return shared::fail(textWrongStrand);
        }
        if (!deadline_.begin(deadline)) {
            co_return shared::fail(runtime::deadlineElapsed);
        }
        if (broken_) {
            co_return shared::fail(*broken_);
        }
        if (!ws_->is_open()) {
            // What Beast's own write says once the WebSocket is closing or closed.
            co_return shared::fail(io_error_text(boost::beast::websocket::error::closed, deadline_));
        }
        const std::uint32_t key = keys_.next();
        const std::size_t header_size = ws_client_frame_header(header_.data(), payload.size() + 1, key);
        flag_ = ws_masked_byte(*flag_byte(last), payload.size(), key);
        auto& gate = ws_->next_layer();
        // Over TLS the stream gathers the header and the flag into full records with the
        // payload around them, so the frame goes as three pieces there too.
        const std::array<boost::asio::const_buffer, 3> buffers = {
            boost::asio::buffer(header_.data(), header_size), boost::asio::buffer(payload.data(), payload.size()),
            boost::asio::buffer(&flag_, 1)};
        auto result = co_await deadline_.run(
            [&](auto token) { return gate.async_write_frame(buffers, std::move(token)); });
        if (auto [ec, n] = result; ec) {
            auto text = io_error_text(ec, deadline_);
            if (n > 0) {
                // Part of a frame went out: nothing written after it would be read right.
                broken_ = text;
            }
            co_return shared::fail(std::move(text));
        }
        co_return shared::Expected<void>{};
    }

private:
    template <class Buffers>
    Task<shared::Expected<void>> write(const Buffers& buffers) {
        if (broken_) {
            co_return shared::fail(*broken_);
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
    std::array<std::uint8_t, wsMaxClientHeader> header_{};
    std::uint8_t flag_ = 0;
    std::optional<std::string> broken_;
};

}  // namespace protocol::detail
