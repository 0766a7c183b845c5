#pragma once

// The layer under a client's websocket::stream through which the write half puts frames of its
// own on the wire, whole and never in the middle of one of Beast's. Only the code that sets
// connections up and the stream layer include it (it pulls in Asio's handler erasure).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace protocol {

namespace detail {

// A completion handler that tells the gate first; every association (executor, cancellation
// slot, allocator) is the wrapped handler's.
template <class Inner, class Done>
struct GateTracked {
    Inner inner;
    Done done;
    void operator()(boost::system::error_code ec, std::size_t n) {
        done(ec, n);
        std::move(inner)(ec, n);
    }
};

}  // namespace detail

// Frames of the stream layer's own (the write half's data frames, the read half's answers to
// pings and its close frames) and Beast's (the write half's messages) share the socket. The
// gate orders them: a write of Beast's that comes while an own frame is on its way waits for
// it, and an own frame waits until Beast's write (a frame written in several steps included)
// or the other own frame is complete.
//
// Threads: the connection's strand, like the stream above it. The gate lives inside Beast's
// stream state, which does not move with the stream.
template <class Next>
class WsWriteGate {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;
    template <class... Args>
    explicit WsWriteGate(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // Beast's reads, of the opening handshake only: the read half reads the server's frames
    // itself, off the layer below. What the handshake's reads brought is kept, so that bytes
    // the server sent right behind its answer (which Beast's buffer would hold) reach the read
    // half.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (!keeping_) {
                    next_.async_read_some(buffers, std::move(handler));
                    return;
                }
                next_.async_read_some(buffers, tracked(std::move(handler), [this, buffers](boost::system::error_code,
                                                                                         std::size_t n) {
                    for (auto it = boost::asio::buffer_sequence_begin(buffers);
                         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
                        const boost::asio::const_buffer piece = *it;
                        const std::size_t part = std::min(n, piece.size());
                        const auto* bytes = static_cast<const std::uint8_t*>(piece.data());
                        kept_.insert(kept_.end(), bytes, bytes + part);
                        n -= part;
                    }
                }));
            },
            token, buffers);
    }

    // The bytes read behind the answer to the opening handshake (a 101 answer has no body: it
    // ends at its first empty line); from here on nothing is kept.
    std::vector<std::uint8_t> take_handshake_rest() {
        keeping_ = false;
        std::vector<std::uint8_t> rest;
        static constexpr std::uint8_t blank[] = {'\r', '\n', '\r', '\n'};
        const auto end = std::search(kept_.begin(), kept_.end(), std::begin(blank), std::end(blank));
        if (end != kept_.end()) {
            rest.assign(end + 4, kept_.end());
        }
        kept_.clear();
        kept_.shrink_to_fit();
        return rest;
    }

    // Set by the read half once the WebSocket has ended (a close frame, a frame that broke the
    // protocol): the write half writes nothing more.
    void set_closed() { closed_ = true; }
    bool closed() const { return closed_; }

    // Beast's writes.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (own_writing_) {
                    wait(buffers, std::move(handler), beast_waiting_);
                } else {
                    start_beast(buffers, std::move(handler));
                }
            },
            token, buffers);
    }

    // A whole frame of the write half's own, written in full (or until an error).
    template <class Buffers, class Token>
    auto async_write_frame(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (beast_busy() || own_writing_) {
                    if (own_waiting_) {
                        // Two own frames waiting at once: the read half's control frame and the
                        // write half's; one each at most, so this does not happen.
                        boost::asio::post(next_.get_executor(), [handler = std::move(handler)]() mutable {
                            std::move(handler)(boost::asio::error::operation_not_supported, 0);
                        });
                        return;
                    }
                    wait(buffers, std::move(handler), own_waiting_);
                } else {
                    start_own(buffers, std::move(handler));
                }
            },
            token, buffers);
    }

private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    // A write that waits for the other side's; its buffers and handler kept (only here, off
    // the usual path, is anything allocated).
    struct Pending {
        std::vector<boost::asio::const_buffer> buffers;
        Handler handler;
    };

    template <class Inner, class Done>
    static detail::GateTracked<std::decay_t<Inner>, Done> tracked(Inner&& inner, Done done) {
        return {std::forward<Inner>(inner), std::move(done)};
    }

    // Parks a write; a cancellation while it waits completes it with operation_aborted.
    template <class Buffers, class Inner>
    void wait(const Buffers& buffers, Inner handler, std::optional<Pending>& slot_of_gate) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        slot_of_gate = Pending{{boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)},
                               Handler(std::move(handler))};
        if (slot.is_connected()) {
            slot.assign([this, waiting = &slot_of_gate](boost::asio::cancellation_type) {
                if (!*waiting) {
                    return;
                }
                auto pending = std::exchange(*waiting, std::nullopt).value();
                boost::asio::post(next_.get_executor(), [handler = std::move(pending.handler)]() mutable {
                    std::move(handler)(boost::asio::error::operation_aborted, 0);
                });
            });
        }
    }

    bool beast_busy() const { return beast_writing_ || beast_rest_ > 0; }

    template <class Buffers, class Inner>
    void start_beast(const Buffers& buffers, Inner&& handler) {
        beast_writing_ = true;
        const std::size_t size = boost::asio::buffer_size(buffers);
        next_.async_write_some(buffers, tracked(std::forward<Inner>(handler), [this, size](boost::system::error_code ec,
                                                                                          std::size_t n) {
            beast_writing_ = false;
            // A partial write: Beast's composed write comes back at once for the rest of the
            // frame, and no own frame may go between.
            beast_rest_ = ec ? 0 : size - n;
            if (!beast_busy() && own_waiting_) {
                auto pending = std::exchange(own_waiting_, std::nullopt).value();
                // The wait's cancellation handler goes; the write installs its own.
                pending.handler.get_cancellation_slot().clear();
                start_own(pending.buffers, std::move(pending.handler));
            }
        }));
    }

    template <class Buffers, class Inner>
    void start_own(const Buffers& buffers, Inner&& handler) {
        own_writing_ = true;
        boost::asio::async_write(next_, buffers, tracked(std::forward<Inner>(handler), [this](boost::system::error_code,
                                                                                             std::size_t) {
            own_writing_ = false;
            if (beast_waiting_) {
                auto pending = std::exchange(beast_waiting_, std::nullopt).value();
                pending.handler.get_cancellation_slot().clear();
                start_beast(pending.buffers, std::move(pending.handler));
            } else if (own_waiting_) {
                auto pending = std::exchange(own_waiting_, std::nullopt).value();
                pending.handler.get_cancellation_slot().clear();
                start_own(pending.buffers, std::move(pending.handler));
            }
        }));
    }

    Next next_;
    bool keeping_ = true;
    bool closed_ = false;
    std::vector<std::uint8_t> kept_;
    bool own_writing_ = false;
    bool beast_writing_ = false;
    std::size_t beast_rest_ = 0;
    std::optional<Pending> own_waiting_;
    std::optional<Pending> beast_waiting_;
};

// The closing handshake's end of TCP (or of TLS, then TCP) goes to the layer below.
template <class Next>
void teardown(boost::beast::role_type role, WsWriteGate<Next>& gate, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, gate.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WsWriteGate<Next>& gate, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

}  // namespace protocol

template <template <class, class> class Associator, class Inner, class Done, class DefaultCandidate>
struct boost::asio::associator<Associator, protocol::detail::GateTracked<Inner, Done>, DefaultCandidate>
    : Associator<Inner, DefaultCandidate> {
    static typename Associator<Inner, DefaultCandidate>::type get(
        const protocol::detail::GateTracked<Inner, Done>& handler) noexcept {
        return Associator<Inner, DefaultCandidate>::get(handler.inner);
    }
    static auto get(const protocol::detail::GateTracked<Inner, Done>& handler, const DefaultCandidate& candidate) noexcept
        -> decltype(Associator<Inner, DefaultCandidate>::get(handler.inner, candidate)) {
        return Associator<Inner, DefaultCandidate>::get(handler.inner, candidate);
    }
};
