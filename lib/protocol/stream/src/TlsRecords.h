#pragma once

// The TLS 1.3 record protection of an established session, done by the stream itself: records
// are sealed straight from the caller's bytes into the output and opened straight from the
// input into the caller's buffers, where the TLS library would copy each record into a buffer
// of its own and out again. The handshake (certificates, host name, key exchange) stays with
// the library; it hands over the two traffic secrets when it is done (see TlsStream.cpp), and
// only for the suites here.
//
// What a peer may send after the handshake is handled as the protocol asks: tickets are
// dropped (the stream never resumes a session), a key update moves the read key on and, when
// the peer asks for it, is answered with one of ours before our next record; a close_notify
// ends the input, any other alert or a record that fails its check ends the session with a
// fatal alert of ours. Every error is given in Asio's ssl category with the library's own
// reason, so its text is the one the library would give.
//
// No I/O, no locks: the stream's engine calls it on the connection's strand.

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace protocol::tls_detail {

using boost::system::error_code;

// Bytes appended with memcpy or made in place, never zero-filled; the capacity stays for the
// buffer's life.
class ByteBuffer {
public:
    unsigned char* data() { return bytes_.get(); }
    const unsigned char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    void append(const void* data, std::size_t n);
    // Grows the buffer by `n` bytes, left for the caller to fill; returns where they start.
    unsigned char* extend(std::size_t n);
    void shrink(std::size_t n) { size_ -= n; }
    void swap(ByteBuffer& other) noexcept;

private:
    void reserve(std::size_t capacity);
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A traffic secret (the hash's length: 32 or 48 bytes), wiped when it goes.
struct TrafficSecret {
    std::array<unsigned char, 48> bytes{};
    std::size_t size = 0;
    TrafficSecret() = default;
    TrafficSecret(const TrafficSecret&) = delete;
    TrafficSecret& operator=(const TrafficSecret&) = delete;
    ~TrafficSecret() { wipe(); }
    void wipe();
};

// The largest plaintext of one record, and the most a record may carry on the wire.
inline constexpr std::size_t tlsRecordPlaintext = 16 * 1024;
inline constexpr std::size_t tlsRecordHeader = 5;
inline constexpr std::size_t tlsMaxRecordCiphertext = tlsRecordPlaintext + 256;

class RecordLayer {
public:
    // The three TLS 1.3 suites whose records this layer protects (their two-byte identifiers).
    static bool supports(std::uint16_t suite);

    // The layer of a session with `suite`, reading with `read` and writing with `write`, or
    // null when the suite is another or a secret does not fit it. The secrets are copied.
    static std::unique_ptr<RecordLayer> make(std::uint16_t suite, const TrafficSecret& read,
                                             const TrafficSecret& write);
    ~RecordLayer();
    RecordLayer(const RecordLayer&) = delete;
    RecordLayer& operator=(const RecordLayer&) = delete;

    // Seals at most `limit` bytes of `pieces`, in order, into application-data records of up to
    // 16 KiB appended to `out` (a record takes bytes across pieces, so a record ends only where
    // the write ends or 16 KiB are full). Returns the bytes taken.
    struct Sealed {
        error_code ec;
        std::size_t taken = 0;
    };
    Sealed seal(std::span<const std::span<const unsigned char>> pieces, std::size_t limit, ByteBuffer& out);

    // Opens the whole records at the front of `input` while `space` has room: application data
    // goes to `space` in order, what a record holds beyond it is kept for the next call (and
    // given first then). `consumed` is what was taken off `input`; a partial record is left
    // there. Answers (a key update, a fatal alert) are appended to `out`. When an error comes
    // after some bytes were given, those are returned and the error comes with the next call.
    struct Opened {
        error_code ec;
        std::size_t consumed = 0;
        std::size_t delivered = 0;
    };
    Opened open(std::span<const unsigned char> input, std::span<const std::span<unsigned char>> space,
                ByteBuffer& out);

    // Appends our close_notify; nothing is sealed after it.
    void close(ByteBuffer& out);
    // Whether the peer's close_notify has come (the input has ended).
    bool peer_closed() const { return peer_closed_; }
    bool has_pending() const { return pending_begin_ < pending_end_; }

    // Records sealed with one key before the layer moves to the next with a key update of its
    // own: well within what AES-GCM allows per key. Lower only in tests.
    void set_key_record_limit(std::uint64_t records) { key_record_limit_ = records; }

private:
    // Tests and the fuzzer seal records of any content type through it.
    friend struct RecordLayerProbe;
    struct Direction;
    explicit RecordLayer(std::uint16_t suite);
    bool set_keys(Direction& direction, const unsigned char* secret, std::size_t size, bool encrypt);
    bool next_keys(Direction& direction, bool encrypt);
    error_code seal_record(std::uint8_t type, std::span<const std::span<const unsigned char>> pieces,
                           std::size_t& piece, std::size_t& offset, std::size_t length, ByteBuffer& out);
    error_code seal_bytes(std::uint8_t type, std::span<const unsigned char> bytes, ByteBuffer& out);
    error_code after_sealed(ByteBuffer& out);
    error_code fail(int reason, int alert, ByteBuffer& out);
    error_code control(std::uint8_t type, std::span<const unsigned char> content, ByteBuffer& out);
    error_code handshake_messages(ByteBuffer& out);

    struct Direction {
        EVP_CIPHER_CTX* cipher = nullptr;
        TrafficSecret secret;
        std::array<unsigned char, 12> iv{};
        std::uint64_t sequence = 0;
        void nonce(unsigned char* out) const;
    };

    std::uint16_t suite_;
    Direction read_;
    Direction write_;
    std::uint64_t key_record_limit_ = std::uint64_t(1) << 24;
    // Plaintext of the last record opened that did not fit the caller's space.
    std::unique_ptr<unsigned char[]> pending_;
    std::size_t pending_begin_ = 0;
    std::size_t pending_end_ = 0;
    // The content of a control record, and handshake messages not yet whole.
    ByteBuffer control_;
    ByteBuffer handshake_;
    error_code failed_;
    bool peer_closed_ = false;
    bool closed_ = false;
};

}  // namespace protocol::tls_detail
