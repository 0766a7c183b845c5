#pragma once

// A TLS stream over a TCP socket that moves whole batches of records per system call: a write
// encrypts everything it is given into one output buffer and sends it with one send; a read
// takes up to its input capacity (256 KiB unless the maker chose) off the socket at once and
// decrypts record after record from it. The TLS library itself stays in TlsStream.cpp.
//
// It models Asio's AsyncReadStream and AsyncWriteStream (Boost.Beast's WebSocket runs over it)
// with any completion token. Each operation honours terminal cancellation through its
// cancellation slot: the pending socket step is cancelled and the operation completes with
// operation_aborted. After a cancelled write, ciphertext already made but not yet sent goes out
// ahead of the next write, so the record stream stays whole.
//
// Threads: like the socket, one read and one write may be under way at a time, both on the
// socket's executor (a strand). Handshake and shutdown run alone.
//
// Errors: the TLS library's errors in Asio's ssl category (their texts are the library's
// reasons); a peer that ends TCP without close_notify gives ssl::error::stream_truncated, a
// close_notify gives asio::error::eof.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstddef>
#include <memory>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace protocol {

namespace tls_detail {

// What one step of the TLS state machine needs before it can go on.
enum class Want { done, input };

struct Step {
    Want want = Want::done;
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

// At most this many buffers of a sequence are taken by one write (a gathered batch of chunks
// and their flags) and by one read (callers read into one or two). The read's few keep its
// operation small enough for Asio's per-thread recycling of handler memory, which takes
// blocks of up to about 1 KiB: a larger one would come from the heap with every read that
// completes without waiting.
inline constexpr std::size_t maxWriteBuffers = 32;
inline constexpr std::size_t maxReadBuffers = 4;
template <class Buffer, std::size_t N>
using BufferArray = std::array<Buffer, N>;

template <class Buffer, std::size_t N, class Sequence>
std::size_t collect(const Sequence& sequence, BufferArray<Buffer, N>& out) {
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(sequence); it != boost::asio::buffer_sequence_end(sequence) &&
                                                                 count < N;
         ++it) {
        const Buffer buffer(*it);
        if (buffer.size() > 0) {
            out[count++] = buffer;
        }
    }
    return count;
}

class Engine;

}  // namespace tls_detail

// The ciphertext one socket read takes at most, unless the stream's maker chooses: about sixteen
// full records, for a reader that takes large reads (the measurement server reads 1 MiB at a
// time). A reader of smaller pieces may do better with less (see ClientTransport.cpp). A
// capacity below one full record is raised to one.
inline constexpr std::size_t tlsDefaultInputCapacity = 256 * 1024;

class TlsStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
    using handshake_type = boost::asio::ssl::stream_base::handshake_type;

    // A session made from `context` (which must outlive the stream). Throws
    // boost::system::system_error when the TLS library cannot make one.
    TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context,
              std::size_t input_capacity = tlsDefaultInputCapacity);
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&& other) noexcept;
    ~TlsStream();

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    const next_layer_type& next_layer() const noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    // For the handshake's settings (server name, host check) and its results.
    SSL* native_handle() noexcept;

    template <class Token>
    auto async_handshake(handshake_type type, Token&& token) {
        return start_without_bytes(Handshake{type}, std::forward<Token>(token));
    }

    // Sends close_notify and waits for the peer's.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start_without_bytes(Shutdown{}, std::forward<Token>(token));
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        Read read;
        read.count = tls_detail::collect(buffers, read.buffers);
        return start(read, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        Write write;
        write.count = tls_detail::collect(buffers, write.buffers);
        return start(write, std::forward<Token>(token));
    }

private:
    // The steps of the four operations, on the engine.
    struct Handshake {
        handshake_type type;
        tls_detail::Step operator()(tls_detail::Engine& engine) const;
    };
    struct Shutdown {
        tls_detail::Step operator()(tls_detail::Engine& engine) const;
    };
    struct Read {
        tls_detail::BufferArray<boost::asio::mutable_buffer, tls_detail::maxReadBuffers> buffers;
        std::size_t count = 0;
        tls_detail::Step operator()(tls_detail::Engine& engine) const;
    };
    struct Write {
        tls_detail::BufferArray<boost::asio::const_buffer, tls_detail::maxWriteBuffers> buffers;
        std::size_t count = 0;
        tls_detail::Step operator()(tls_detail::Engine& engine) const;
    };

    // A write (and a handshake or shutdown) waits for its own ciphertext to be on the socket;
    // a read goes on while another operation sends what it produced.
    template <class Action>
    static constexpr bool waitsForOutput() {
        return !std::is_same_v<Action, Read>;
    }

    // Runs an action and the socket steps it needs: its output is sent before it completes
    // (or before it reads more), input is read when it wants more.
    template <class Action>
    struct Driver {
        TlsStream* stream;
        Action action;
        enum class State { start, running, reading, flushing, waiting, posted } state = State::start;
        bool finished = false;
        tls_detail::Step result{};

        template <class Self, class Complete>
        void resume(Self& self, boost::system::error_code ec, std::size_t n, Complete complete) {
            auto& s = *stream;
            switch (state) {
                case State::start:
                    break;
                case State::posted:
                    return complete(result.ec, result.bytes);
                case State::reading:
                    if (ec == boost::asio::error::eof) {
                        s.input_eof();
                    } else if (ec) {
                        return complete(ec, 0);
                    } else {
                        s.input_commit(n);
                    }
                    break;
                case State::flushing:
                    s.output_sent(n, ec);
                    if (ec) {
                        return complete(ec, finished ? result.bytes : 0);
                    }
                    break;
                case State::waiting:
                    if (self.get_cancellation_state().cancelled() != boost::asio::cancellation_type::none) {
                        return complete(boost::asio::error::operation_aborted, finished ? result.bytes : 0);
                    }
                    break;
                case State::running:
                    break;
            }
            const bool async = state != State::start;
            state = State::running;
            if (!finished) {
                result = action(*s.engine_);
                finished = result.want == tls_detail::Want::done;
            }
            if (s.output_pending()) {
                if (!s.flushing_) {
                    state = State::flushing;
                    s.flushing_ = true;
                    s.socket_.async_write_some(s.output_buffer(), std::move(self));
                    return;
                }
                if (waitsForOutput<Action>()) {
                    // Another operation is sending; it sends this output too, then wakes us.
                    state = State::waiting;
                    s.flushed_.async_wait(std::move(self));
                    return;
                }
            }
            if (!finished) {
                state = State::reading;
                s.socket_.async_read_some(s.input_space(), std::move(self));
                return;
            }
            if (!async) {
                // Done without waiting for the socket: complete as if it had waited, never
                // inside the initiating call.
                state = State::posted;
                boost::asio::post(s.socket_.get_executor(), std::move(self));
                return;
            }
            complete(result.ec, result.bytes);
        }
    };

    template <class Action, class Token>
    auto start(Action action, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [inner = Driver<Action>{this, std::move(action)}](auto& self, boost::system::error_code ec = {},
                                                              std::size_t n = 0) mutable {
                inner.resume(self, ec, n, [&self](boost::system::error_code e, std::size_t bytes) {
                    self.complete(e, bytes);
                });
            },
            token, socket_);
    }

    template <class Action, class Token>
    auto start_without_bytes(Action action, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            [inner = Driver<Action>{this, std::move(action)}](auto& self, boost::system::error_code ec = {},
                                                              std::size_t n = 0) mutable {
                inner.resume(self, ec, n, [&self](boost::system::error_code e, std::size_t) { self.complete(e); });
            },
            token, socket_);
    }

    // Engine access for the drivers (defined in the .cpp, where the TLS library is).
    bool output_pending() const;
    boost::asio::const_buffer output_buffer();
    // Ends one send of output_buffer(): `n` bytes went out; wakes operations waiting for it.
    void output_sent(std::size_t n, const boost::system::error_code& ec);
    boost::asio::mutable_buffer input_space();
    void input_commit(std::size_t n);
    void input_eof();

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<tls_detail::Engine> engine_;
    // Fired (cancelled) whenever a send of output ends, for operations waiting for the socket.
    boost::asio::steady_timer flushed_;
    bool flushing_ = false;
};

// For Beast's WebSocket over TlsStream: close_notify, then the TCP end.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(
        [&stream, role, step = 0, first = boost::system::error_code{}](auto& self,
                                                                      boost::system::error_code ec = {}) mutable {
            switch (step) {
                case 0:
                    step = 1;
                    self.reset_cancellation_state(boost::asio::enable_total_cancellation());
                    stream.async_shutdown(std::move(self));
                    return;
                case 1:
                    step = 2;
                    first = ec;
                    {
                        using boost::beast::websocket::async_teardown;
                        async_teardown(role, stream.next_layer(), std::move(self));
                    }
                    return;
                default:
                    self.complete(first ? first : ec);
            }
        },
        handler, stream);
}

}  // namespace protocol
