#pragma once

// What a client reads on a WebSocket: the server's frames taken apart as their bytes arrive,
// checked as RFC 6455 wants of a client; internal to the stream layer. No I/O here: the read
// half fills the staging area (or, for the bulk of a binary frame, the caller's buffer) and
// asks for the next event.

#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "protocol/WsFrameHead.h"

namespace protocol::detail {

// The longest message taken, as Beast's default limit.
inline constexpr std::uint64_t wsMaxMessage = 16 * 1024 * 1024;

class WsInbound {
public:
    enum class Kind { NeedMore, Data, Ping, Pong, Close, Failed };
    struct Event {
        Kind kind = Kind::NeedMore;
        // Data: payload bytes in the staging area; Ping, Pong, Close: the frame's payload. Valid
        // until the staging area is next filled.
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        bool message_end = false;  // Data: the message's last bytes
        bool text = false;         // Data: of a text message
        boost::system::error_code error;  // Failed
    };

    // `capacity` bounds how much is read ahead of the caller's buffer; at least a control frame.
    explicit WsInbound(std::size_t capacity)
        : buffer_(std::max<std::size_t>(capacity, wsframe::maxServerHead + wsframe::maxControlPayload)) {}

    // Bytes that came before the reader took over (behind the answer to the opening handshake).
    void stage(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) {
            return;  // nothing came behind the answer; its data() may be null
        }
        const auto free = space();
        if (bytes.size() > free.size()) {
            buffer_.resize(end_ + bytes.size());
        }
        std::memcpy(buffer_.data() + end_, bytes.data(), bytes.size());
        end_ += bytes.size();
    }

    // Room to read into, after what is staged (which moves to the front).
    std::span<std::uint8_t> space() {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        return {buffer_.data() + end_, buffer_.size() - end_};
    }
    void filled(std::size_t n) { end_ += n; }
    std::size_t staged() const { return end_ - begin_; }

    // Payload bytes of the current frame of a binary message that nothing staged holds: they
    // may be read straight into the caller's buffer, then reported with took_direct.
    std::uint64_t direct_payload() const {
        return (state_ == State::Open && in_frame_ && !text_ && staged() == 0) ? remaining_ : 0;
    }
    void took_direct(std::size_t n) { remaining_ -= n; }

    // The next thing the staged bytes hold; Data gives at most `max_data` bytes (none when the
    // caller's buffer is full while the message goes on). After Close or Failed the same event
    // again.
    Event next(std::size_t max_data) {
        if (state_ == State::Closed) {
            return event(Kind::Close);
        }
        if (state_ == State::Failed) {
            return failed(error_);
        }
        for (;;) {
            if (in_frame_) {
                if (remaining_ == 0) {
                    in_frame_ = false;
                    if (fin_) {
                        return end_message(nullptr, 0);
                    }
                    continue;
                }
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, std::min(staged(), max_data)));
                if (n == 0 && staged() == 0) {
                    return {};
                }
                const std::uint8_t* bytes = buffer_.data() + begin_;
                begin_ += n;
                remaining_ -= n;
                if (text_ && !utf8_.write(bytes, n)) {
                    return fail(boost::beast::websocket::error::bad_frame_payload);
                }
                if (remaining_ == 0) {
                    in_frame_ = false;
                    if (fin_) {
                        return end_message(bytes, n);
                    }
                }
                return event(Kind::Data, bytes, n, false, text_);
            }
            const auto parse = parse_ws_frame_head(buffer_.data() + begin_, staged(), WsSender::Server, wsMaxMessage);
            if (parse.status == WsHeadStatus::Incomplete) {
                return {};
            }
            if (parse.status == WsHeadStatus::Invalid) {
                return fail(parse.error);
            }
            const auto& head = parse.head;
            if (head.isControl()) {
                if (staged() < head.size + head.length) {
                    return {};
                }
                const std::uint8_t* payload = buffer_.data() + begin_ + head.size;
                const auto length = static_cast<std::size_t>(head.length);
                begin_ += head.size + length;
                if (head.opcode == wsframe::opPing) {
                    return event(Kind::Ping, payload, length);
                }
                if (head.opcode == wsframe::opPong) {
                    return event(Kind::Pong, payload, length);
                }
                return close(payload, length);
            }
            using error = boost::beast::websocket::error;
            if (head.opcode == wsframe::opContinuation && !in_message_) {
                return fail(error::bad_continuation);
            }
            if (head.opcode != wsframe::opContinuation && in_message_) {
                return fail(error::bad_data_frame);
            }
            if (!in_message_) {
                in_message_ = true;
                text_ = head.opcode == wsframe::opText;
                message_size_ = 0;
                utf8_.reset();
            }
            if (head.length > wsMaxMessage - message_size_) {
                return fail(error::message_too_big);
            }
            message_size_ += head.length;
            begin_ += head.size;
            in_frame_ = true;
            remaining_ = head.length;
            fin_ = head.fin;
        }
    }

private:
    enum class State { Open, Closed, Failed };

    Event end_message(const std::uint8_t* bytes, std::size_t n) {
        in_message_ = false;
        if (text_ && !utf8_.finish()) {
            return fail(boost::beast::websocket::error::bad_frame_payload);
        }
        return event(Kind::Data, bytes, n, true, text_);
    }

    Event close(const std::uint8_t* payload, std::size_t length) {
        using error = boost::beast::websocket::error;
        if (length == 1) {
            return fail(error::bad_close_size);
        }
        if (length >= 2) {
            const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
            if (!boost::beast::websocket::detail::is_valid_close_code(code)) {
                return fail(error::bad_close_code);
            }
            boost::beast::websocket::detail::utf8_checker reason;
            if (!reason.write(payload + 2, length - 2) || !reason.finish()) {
                return fail(error::bad_close_payload);
            }
        }
        state_ = State::Closed;
        return event(Kind::Close, payload, length);
    }

    Event fail(boost::beast::websocket::error e) { return fail(make_error_code(e)); }
    Event fail(const boost::system::error_code& ec) {
        state_ = State::Failed;
        error_ = ec;
        return failed(ec);
    }
    static Event event(Kind kind, const std::uint8_t* bytes = nullptr, std::size_t size = 0, bool message_end = false,
                       bool text = false) {
        Event made;
        made.kind = kind;
        made.bytes = bytes;
        made.size = size;
        made.message_end = message_end;
        made.text = text;
        return made;
    }
    static Event failed(const boost::system::error_code& ec) {
        Event made;
        made.kind = Kind::Failed;
        made.error = ec;
        return made;
    }

    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    State state_ = State::Open;
    boost::system::error_code error_;
    bool in_message_ = false;
    bool text_ = false;
    std::uint64_t message_size_ = 0;
    bool in_frame_ = false;
    bool fin_ = false;
    std::uint64_t remaining_ = 0;
    boost::beast::websocket::detail::utf8_checker utf8_;
};

}  // namespace protocol::detail
