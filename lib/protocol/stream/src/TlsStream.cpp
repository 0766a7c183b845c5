#include "protocol/TlsStream.h"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

#include "TlsRecords.h"
#include "platform_text/Hex.h"

namespace protocol {

namespace asio = boost::asio;
using boost::system::error_code;

namespace tls_detail {

namespace {

// The largest record on the wire: header, 16 KiB of plaintext and the most a cipher may add.
constexpr std::size_t recordCiphertext = tlsRecordHeader + tlsMaxRecordCiphertext;
// One write encrypts at most this much plaintext, so that its output stays bounded.
constexpr std::size_t maxWritePlaintext = 256 * 1024;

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

// Where a session's engine is found from the session, for the key log callback.
int engine_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void keylog(const SSL* ssl, const char* line);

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
        SSL_set_ex_data(ssl_, engine_index(), this);
        // During the handshake the library takes record by record off the input, so that what
        // the peer sent behind its last handshake record stays there for our own record layer.
        // The session keeps its buffers for its whole life instead of giving them back after
        // every record.
        SSL_set_read_ahead(ssl_, 0);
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
                // Our client never resumes a session; without tickets, the server's first
                // record under its traffic key is its first of data.
                SSL_set_num_tickets(ssl_, 0);
            }
        }
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_);
        if (rc == 1) {
            take_over_records();
            return {};
        }
        return failed(rc);
    }

    bool own_records() const { return records_ != nullptr; }

    // A line of the library's key log for this session: the two traffic secrets are kept
    // until the handshake ends.
    void capture(std::string_view line) {
        const auto first = line.find(' ');
        if (first == std::string_view::npos) {
            return;
        }
        const auto label = line.substr(0, first);
        TrafficSecret* secret = label == "CLIENT_TRAFFIC_SECRET_0"   ? &client_secret_
                                : label == "SERVER_TRAFFIC_SECRET_0" ? &server_secret_
                                                                     : nullptr;
        const auto second = line.find(' ', first + 1);
        if (secret == nullptr || second == std::string_view::npos) {
            return;
        }
        const auto hex = line.substr(second + 1);
        secret->wipe();
        if (hex.size() % 2 != 0 || hex.size() / 2 > secret->bytes.size()) {
            return;
        }
        for (std::size_t i = 0; i < hex.size() / 2; ++i) {
            const int high = tervane::platform::text::hexDigitValue(hex[2 * i]);
            const int low = tervane::platform::text::hexDigitValue(hex[2 * i + 1]);
            if (high < 0 || low < 0) {
                secret->wipe();
                return;
            }
            secret->bytes[i] = static_cast<unsigned char>((high << 4) | low);
        }
        secret->size = hex.size() / 2;
    }

    Step shutdown() {
        if (records_) {
            return shutdown_records();
        }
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
        if (records_) {
            return read_records(buffers, count);
        }
        if (read_error_) {
            return {Want::done, std::exchange(read_error_, {}), 0};
        }
        std::size_t total = 0;
        // Clearing the error queue walks every slot of the thread's queue, a cost per record
        // that showed in profiles; a look at its top is cheaper. A call that succeeds leaves
        // the queue empty, so the queue is cleared again only if one did not.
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
        if (records_) {
            std::array<std::span<const unsigned char>, maxWriteBuffers> pieces;
            for (std::size_t i = 0; i < count; ++i) {
                pieces[i] = {static_cast<const unsigned char*>(buffers[i].data()), buffers[i].size()};
            }
            const auto sealed = records_->seal({pieces.data(), count}, maxWritePlaintext, output_);
            return {Want::done, sealed.ec, sealed.taken};
        }
        // Small pieces (a WebSocket header, a flag byte) are gathered into full records
        // rather than sent as records of their own; large ones are encrypted where they are.
        std::size_t total = 0;
        staging_.clear();
        for (std::size_t i = 0; i < count && total < maxWritePlaintext; ++i) {
            const auto* data = static_cast<const unsigned char*>(buffers[i].data());
            std::size_t left = std::min(buffers[i].size(), maxWritePlaintext - total);
            while (left > 0) {
                if (staging_.empty() && left >= tlsRecordPlaintext) {
                    // Whole records straight from the caller's bytes; the rest is staged, so
                    // that a record ends only where the write ends.
                    const std::size_t whole = left - left % tlsRecordPlaintext;
                    if (auto ec = encrypt(data, whole)) {
                        return {Want::done, ec, 0};
                    }
                    data += whole;
                    left -= whole;
                    total += whole;
                    continue;
                }
                const std::size_t take = std::min(left, tlsRecordPlaintext - staging_.size());
                staging_.append(data, take);
                data += take;
                left -= take;
                total += take;
                if (staging_.size() == tlsRecordPlaintext) {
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
    // Once the handshake is done, records are ours when the session is TLS 1.3 with one of the
    // suites the record layer knows, both secrets came through the key log and the library
    // holds nothing it has read but not yet given; otherwise the library goes on as it was,
    // reading whole batches of records ahead.
    void take_over_records() {
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
        const bool server = SSL_is_server(ssl_) == 1;
        if (SSL_version(ssl_) == TLS1_3_VERSION && cipher != nullptr && SSL_has_pending(ssl_) == 0 &&
            (!server || SSL_get_num_tickets(ssl_) == 0)) {
            records_ = RecordLayer::make(SSL_CIPHER_get_protocol_id(cipher), server ? client_secret_ : server_secret_,
                                         server ? server_secret_ : client_secret_);
        }
        client_secret_.wipe();
        server_secret_.wipe();
        if (!records_) {
            SSL_set_read_ahead(ssl_, 1);
        }
    }

    std::span<const unsigned char> input_bytes() const { return {input_.get() + in_begin_, in_end_ - in_begin_}; }

    Step read_records(const BufferArray<asio::mutable_buffer, maxReadBuffers>& buffers, std::size_t count) {
        std::array<std::span<unsigned char>, maxReadBuffers> space;
        for (std::size_t i = 0; i < count; ++i) {
            space[i] = {static_cast<unsigned char*>(buffers[i].data()), buffers[i].size()};
        }
        const auto opened = records_->open(input_bytes(), {space.data(), count}, output_);
        in_begin_ += opened.consumed;
        if (opened.delivered > 0) {
            return {Want::done, {}, opened.delivered};
        }
        if (opened.ec) {
            return {Want::done, opened.ec, 0};
        }
        return input_ended();
    }

    // Our close_notify, then the peer's; what the peer sends before it is dropped.
    Step shutdown_records() {
        records_->close(output_);
        if (!discard_) {
            discard_ = std::make_unique_for_overwrite<unsigned char[]>(tlsRecordPlaintext);
        }
        const std::span<unsigned char> space[] = {{discard_.get(), tlsRecordPlaintext}};
        for (;;) {
            if (records_->peer_closed()) {
                return {};
            }
            const auto opened = records_->open(input_bytes(), space, output_);
            in_begin_ += opened.consumed;
            if (opened.ec) {
                return {Want::done, opened.ec, 0};
            }
            if (opened.delivered == 0) {
                break;
            }
        }
        if (records_->peer_closed()) {
            return {};
        }
        return input_ended();
    }

    // No record whole in the input: the peer's close_notify ended it, or more is wanted, or
    // TCP ended without close_notify.
    Step input_ended() const {
        if (records_->peer_closed()) {
            return {Want::done, asio::error::eof, 0};
        }
        if (eof_) {
            return {Want::done, asio::ssl::error::stream_truncated, 0};
        }
        return {Want::input, {}, 0};
    }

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
    TrafficSecret client_secret_;
    TrafficSecret server_secret_;
    std::unique_ptr<RecordLayer> records_;
    std::unique_ptr<unsigned char[]> discard_;
};

namespace {

void keylog(const SSL* ssl, const char* line) {
    if (auto* engine = static_cast<Engine*>(SSL_get_ex_data(ssl, engine_index()))) {
        engine->capture(line);
    }
}

}  // namespace

}  // namespace tls_detail

void prepare_tls_context(SSL_CTX* context) { SSL_CTX_set_keylog_callback(context, &tls_detail::keylog); }

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context, std::size_t input_capacity)
    : socket_(std::move(socket)),
      engine_(std::make_unique<tls_detail::Engine>(context, input_capacity)),
      flushed_(socket_.get_executor(), asio::steady_timer::time_point::max()) {}

TlsStream::TlsStream(TlsStream&& other) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&& other) noexcept = default;
TlsStream::~TlsStream() = default;

SSL* TlsStream::native_handle() noexcept { return engine_->ssl(); }
bool TlsStream::own_record_layer() const noexcept { return engine_->own_records(); }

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
