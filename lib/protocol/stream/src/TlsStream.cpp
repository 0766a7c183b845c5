#include "protocol/TlsStream.h"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace protocol {

namespace asio = boost::asio;
using boost::system::error_code;

namespace tls_detail {

namespace {

// The largest record on the wire: header, 16 KiB of plaintext and the most a cipher may add.
constexpr std::size_t recordCiphertext = 5 + 16 * 1024 + 256;
// One write encrypts at most this much plaintext, so that its output stays bounded.
constexpr std::size_t maxWritePlaintext = 256 * 1024;
// The largest plaintext of one record.
constexpr std::size_t recordPlaintext = 16 * 1024;

error_code last_ssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return asio::ssl::error::stream_truncated;
    }
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
    }
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// Bytes appended with memcpy and never zero-filled; the capacity stays for the session's life.
class ByteBuffer {
public:
    unsigned char* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    void append(const void* data, std::size_t n) {
        if (size_ + n > capacity_) {
            const std::size_t capacity = std::max(size_ + n, capacity_ * 2);
            auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
            if (size_ > 0) {
                std::memcpy(grown.get(), bytes_.get(), size_);
            }
            bytes_ = std::move(grown);
            capacity_ = capacity;
        }
        std::memcpy(bytes_.get() + size_, data, n);
        size_ += n;
    }
    void swap(ByteBuffer& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace

// The TLS session and its two memory buffers. The session's BIO reads from `input` and
// appends to `output`; the socket steps of TlsStream fill and drain them.
class Engine {
public:
    Engine(SSL_CTX* context, std::size_t input_capacity)
        : input_capacity_(std::max(input_capacity, recordCiphertext)) {
        ssl_ = SSL_new(context);
        if (ssl_ == nullptr) {
            throw boost::system::system_error(last_ssl_error(), "SSL_new");
        }
        BIO* bio = BIO_new(method());
        if (bio == nullptr) {
            SSL_free(ssl_);
            throw boost::system::system_error(last_ssl_error(), "BIO_new");
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_, bio, bio);
        // Whole records are taken off the input in one go; the session keeps its buffers
        // for its whole life instead of giving them back after every record.
        SSL_set_read_ahead(ssl_, 1);
        SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
        input_ = std::make_unique_for_overwrite<unsigned char[]>(input_capacity_);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() { SSL_free(ssl_); }

    SSL* ssl() const { return ssl_; }

    Step handshake(asio::ssl::stream_base::handshake_type type) {
        if (!started_) {
            started_ = true;
            if (type == asio::ssl::stream_base::client) {
                SSL_set_connect_state(ssl_);
            } else {
                SSL_set_accept_state(ssl_);
                // Our client never resumes a session, so tickets would be work and bytes for nothing.
                SSL_set_num_tickets(ssl_, 0);
            }
        }
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_);
        if (rc == 1) {
            return {};
        }
        return failed(rc);
    }

    Step shutdown() {
        ERR_clear_error();
        int rc = SSL_shutdown(ssl_);
        if (rc == 0) {
            // Our close_notify is out; the second call waits for the peer's.
            rc = SSL_shutdown(ssl_);
        }
        if (rc == 1) {
            return {};
        }
        return failed(rc);
    }

    Step read(const BufferArray<asio::mutable_buffer, maxReadBuffers>& buffers, std::size_t count) {
        if (count == 0) {
            return {};
        }
        if (read_error_) {
            return {Want::done, std::exchange(read_error_, {}), 0};
        }
        std::size_t total = 0;
        // Clearing the error queue walks all its slots, a look at its top does not; a call that
        // succeeds leaves the queue empty, so it is cleared again only after one that did not.
        ERR_clear_error();
        for (std::size_t i = 0; i < count; ++i) {
            auto* data = static_cast<unsigned char*>(buffers[i].data());
            std::size_t left = buffers[i].size();
            while (left > 0) {
                if (total > 0 && ERR_peek_error() != 0) {
                    ERR_clear_error();
                }
                std::size_t got = 0;
                const int rc = SSL_read_ex(ssl_, data, left, &got);
                if (rc == 1) {
                    data += got;
                    left -= got;
                    total += got;
                    continue;
                }
                Step step = failed(rc);
                if (total == 0) {
                    return step;
                }
                // What was read goes back now; an error comes with the next read.
                if (step.want == Want::done) {
                    read_error_ = step.ec;
                }
                return {Want::done, {}, total};
            }
        }
        return {Want::done, {}, total};
    }

    Step write(const BufferArray<asio::const_buffer, maxWriteBuffers>& buffers, std::size_t count) {
        // Small pieces (a WebSocket header, a flag byte) are gathered into full records
        // rather than sent as records of their own; large ones are encrypted where they are.
        std::size_t total = 0;
        staging_.clear();
        for (std::size_t i = 0; i < count && total < maxWritePlaintext; ++i) {
            const auto* data = static_cast<const unsigned char*>(buffers[i].data());
            std::size_t left = std::min(buffers[i].size(), maxWritePlaintext - total);
            while (left > 0) {
                if (staging_.empty() && left >= recordPlaintext) {
                    // Whole records straight from the caller's bytes; the rest is staged, so
                    // that a record ends only where the write ends.
                    const std::size_t whole = left - left % recordPlaintext;
                    if (auto ec = encrypt(data, whole)) {
                        return {Want::done, ec, 0};
                    }
                    data += whole;
                    left -= whole;
                    total += whole;
                    continue;
                }
                const std::size_t take = std::min(left, recordPlaintext - staging_.size());
                staging_.append(data, take);
                data += take;
                left -= take;
                total += take;
                if (staging_.size() == recordPlaintext) {
                    if (auto ec = encrypt(staging_.data(), staging_.size())) {
                        return {Want::done, ec, 0};
                    }
                    staging_.clear();
                }
            }
        }
        if (!staging_.empty()) {
            if (auto ec = encrypt(staging_.data(), staging_.size())) {
                return {Want::done, ec, 0};
            }
        }
        return {Want::done, {}, total};
    }

    // Output: `output_` collects what the session writes; `flight_` is what is being sent.
    bool output_pending() const { return sent_ < flight_.size() || !output_.empty(); }
    asio::const_buffer output_buffer() {
        if (sent_ == flight_.size()) {
            flight_.swap(output_);
            output_.clear();
            sent_ = 0;
        }
        return asio::buffer(flight_.data() + sent_, flight_.size() - sent_);
    }
    void output_sent(std::size_t n) { sent_ += n; }

    asio::mutable_buffer input_space() {
        if (in_begin_ == in_end_) {
            in_begin_ = in_end_ = 0;
        } else if (in_end_ == input_capacity_) {
            std::memmove(input_.get(), input_.get() + in_begin_, in_end_ - in_begin_);
            in_end_ -= in_begin_;
            in_begin_ = 0;
        }
        return asio::buffer(input_.get() + in_end_, input_capacity_ - in_end_);
    }
    void input_commit(std::size_t n) { in_end_ += n; }
    void input_eof() { eof_ = true; }

private:
    error_code encrypt(const unsigned char* data, std::size_t size) {
        ERR_clear_error();
        std::size_t written = 0;
        // The BIO takes everything, so a write is never partial.
        if (SSL_write_ex(ssl_, data, size, &written) != 1) {
            const Step step = failed(0);
            return step.ec ? step.ec : asio::ssl::error::stream_truncated;
        }
        return {};
    }

    // The outcome of a TLS call that did not succeed.
    Step failed(int rc) {
        switch (SSL_get_error(ssl_, rc)) {
            case SSL_ERROR_WANT_READ:
                return {Want::input, {}, 0};
            case SSL_ERROR_ZERO_RETURN:
                return {Want::done, asio::error::eof, 0};
            case SSL_ERROR_SYSCALL:
            case SSL_ERROR_SSL:
                return {Want::done, last_ssl_error(), 0};
            default:
                ERR_clear_error();
                return {Want::done, asio::ssl::error::unspecified_system_error, 0};
        }
    }

    // The BIO over the two buffers.
    static BIO_METHOD* method() {
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream buffers");
            BIO_meth_set_write_ex(m, &bio_write);
            BIO_meth_set_read_ex(m, &bio_read);
            BIO_meth_set_ctrl(m, &bio_ctrl);
            return m;
        }();
        return made;
    }
    static int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        auto& self = *static_cast<Engine*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        self.output_.append(data, size);
        *written = size;
        return 1;
    }
    static int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
        auto& self = *static_cast<Engine*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        const std::size_t available = self.in_end_ - self.in_begin_;
        if (available == 0) {
            *read = 0;
            if (!self.eof_) {
                BIO_set_retry_read(bio);
            }
            return 0;
        }
        const std::size_t n = std::min(available, size);
        std::memcpy(data, self.input_.get() + self.in_begin_, n);
        self.in_begin_ += n;
        *read = n;
        return 1;
    }
    static long bio_ctrl(BIO* bio, int command, long, void*) {
        auto& self = *static_cast<Engine*>(BIO_get_data(bio));
        switch (command) {
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_PENDING:
                return static_cast<long>(self.in_end_ - self.in_begin_);
            case BIO_CTRL_WPENDING:
                return static_cast<long>(self.output_.size());
            case BIO_CTRL_EOF:
                return self.eof_ && self.in_begin_ == self.in_end_ ? 1 : 0;
            default:
                return 0;
        }
    }

    SSL* ssl_ = nullptr;
    bool started_ = false;
    bool eof_ = false;
    error_code read_error_;
    std::size_t input_capacity_;
    std::unique_ptr<unsigned char[]> input_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    ByteBuffer output_;
    ByteBuffer flight_;
    std::size_t sent_ = 0;
    ByteBuffer staging_;
};

}  // namespace tls_detail

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context, std::size_t input_capacity)
    : socket_(std::move(socket)),
      engine_(std::make_unique<tls_detail::Engine>(context, input_capacity)),
      flushed_(socket_.get_executor(), asio::steady_timer::time_point::max()) {}

TlsStream::TlsStream(TlsStream&& other) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&& other) noexcept = default;
TlsStream::~TlsStream() = default;

SSL* TlsStream::native_handle() noexcept { return engine_->ssl(); }

tls_detail::Step TlsStream::Handshake::operator()(tls_detail::Engine& engine) const { return engine.handshake(type); }
tls_detail::Step TlsStream::Shutdown::operator()(tls_detail::Engine& engine) const { return engine.shutdown(); }
tls_detail::Step TlsStream::Read::operator()(tls_detail::Engine& engine) const { return engine.read(buffers, count); }
tls_detail::Step TlsStream::Write::operator()(tls_detail::Engine& engine) const { return engine.write(buffers, count); }

bool TlsStream::output_pending() const { return engine_->output_pending(); }
asio::const_buffer TlsStream::output_buffer() { return engine_->output_buffer(); }
void TlsStream::output_sent(std::size_t n, const error_code&) {
    engine_->output_sent(n);
    flushing_ = false;
    flushed_.cancel();
}
asio::mutable_buffer TlsStream::input_space() { return engine_->input_space(); }
void TlsStream::input_commit(std::size_t n) { engine_->input_commit(n); }
void TlsStream::input_eof() { engine_->input_eof(); }

void teardown(boost::beast::role_type role, TlsStream& stream, error_code& ec) {
    // Nothing here waits for the peer: the TCP end without close_notify.
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace protocol
