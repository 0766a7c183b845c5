#include "TlsRecords.h"

#include <boost/asio/ssl/error.hpp>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace protocol::tls_detail {

namespace {

// Record content types and the alerts we send.
constexpr std::uint8_t typeAlert = 21;
constexpr std::uint8_t typeHandshake = 22;
constexpr std::uint8_t typeApplicationData = 23;
constexpr std::uint8_t alertWarning = 1;
constexpr std::uint8_t alertFatal = 2;
constexpr std::uint8_t alertCloseNotify = 0;
constexpr std::uint8_t alertUnexpectedMessage = 10;
constexpr std::uint8_t alertBadRecordMac = 20;
constexpr std::uint8_t alertRecordOverflow = 22;
constexpr std::uint8_t alertIllegalParameter = 47;
constexpr std::uint8_t alertDecodeError = 50;
constexpr std::uint8_t alertProtocolVersion = 70;
constexpr std::uint8_t alertInternalError = 80;
constexpr std::uint8_t alertUserCanceled = 90;
// Handshake messages that may come after the handshake.
constexpr std::uint8_t messageNewSessionTicket = 4;
constexpr std::uint8_t messageKeyUpdate = 24;

constexpr std::size_t tagSize = 16;
constexpr std::size_t ivSize = 12;
// The largest handshake message taken after the handshake (a ticket is far smaller).
constexpr std::size_t maxHandshakeMessage = 64 * 1024;
// Where the caller's space ends the record goes on in the pending buffer: at most this many
// pieces of space per record, and the pending buffer.
constexpr std::size_t maxSegments = 8;

struct Suite {
    std::uint16_t id;
    const EVP_CIPHER* (*cipher)();
    const char* digest;
    std::size_t key;
    std::size_t hash;
};

constexpr Suite suites[] = {
    {0x1301, &EVP_aes_128_gcm, "SHA256", 16, 32},
    {0x1302, &EVP_aes_256_gcm, "SHA384", 32, 48},
    {0x1303, &EVP_chacha20_poly1305, "SHA256", 32, 32},
};

const Suite* find_suite(std::uint16_t id) {
    for (const auto& suite : suites) {
        if (suite.id == id) {
            return &suite;
        }
    }
    return nullptr;
}

error_code ssl_error(int reason) {
    return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), boost::asio::error::get_ssl_category());
}

// HKDF-Expand-Label(secret, label, "", length) of TLS 1.3.
bool expand_label(const char* digest, const unsigned char* secret, std::size_t secret_size, std::string_view label,
                  unsigned char* out, std::size_t length) {
    std::array<unsigned char, 2 + 1 + 6 + 16 + 1> info{};
    std::size_t n = 0;
    info[n++] = static_cast<unsigned char>(length >> 8);
    info[n++] = static_cast<unsigned char>(length & 0xFF);
    info[n++] = static_cast<unsigned char>(6 + label.size());
    std::memcpy(info.data() + n, "tls13 ", 6);
    n += 6;
    std::memcpy(info.data() + n, label.data(), label.size());
    n += label.size();
    info[n++] = 0;

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) {
        return false;
    }
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (context == nullptr) {
        return false;
    }
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret), secret_size),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), n),
        OSSL_PARAM_construct_end(),
    };
    const bool derived = EVP_KDF_derive(context, out, length, params) == 1;
    EVP_KDF_CTX_free(context);
    return derived;
}

// A piece of memory a record's plaintext is opened into.
struct Segment {
    unsigned char* data;
    std::size_t size;
};

unsigned char byte_at(const Segment* segments, std::size_t count, std::size_t at) {
    for (std::size_t i = 0; i < count; ++i) {
        if (at < segments[i].size) {
            return segments[i].data[at];
        }
        at -= segments[i].size;
    }
    return 0;
}

// The caller's space, taken from the front.
class SpaceCursor {
public:
    explicit SpaceCursor(std::span<const std::span<unsigned char>> space) : space_(space) { skip_empty(); }
    bool room() const { return index_ < space_.size(); }
    std::size_t put(const unsigned char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size && room()) {
            const std::size_t n = std::min(size - done, space_[index_].size() - offset_);
            std::memcpy(space_[index_].data() + offset_, data + done, n);
            done += n;
            advance(n);
        }
        return done;
    }
    void advance(std::size_t n) {
        while (n > 0 && room()) {
            const std::size_t step = std::min(n, space_[index_].size() - offset_);
            offset_ += step;
            n -= step;
            skip_empty();
        }
    }
    // The pieces of room ahead, up to `limit` bytes in all; returns how many bytes they hold.
    std::size_t ahead(std::size_t limit, Segment* out, std::size_t& count, std::size_t max) const {
        std::size_t total = 0;
        std::size_t offset = offset_;
        for (std::size_t i = index_; i < space_.size() && total < limit && count < max; ++i, offset = 0) {
            const std::size_t n = std::min(space_[i].size() - offset, limit - total);
            if (n > 0) {
                out[count++] = {space_[i].data() + offset, n};
                total += n;
            }
        }
        return total;
    }

private:
    void skip_empty() {
        while (index_ < space_.size() && offset_ == space_[index_].size()) {
            ++index_;
            offset_ = 0;
        }
    }
    std::span<const std::span<unsigned char>> space_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
};

}  // namespace

void ByteBuffer::reserve(std::size_t capacity) {
    auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    if (size_ > 0) {
        std::memcpy(grown.get(), bytes_.get(), size_);
    }
    bytes_ = std::move(grown);
    capacity_ = capacity;
}

void ByteBuffer::append(const void* data, std::size_t n) {
    std::memcpy(extend(n), data, n);
}

unsigned char* ByteBuffer::extend(std::size_t n) {
    if (size_ + n > capacity_) {
        reserve(std::max(size_ + n, capacity_ * 2));
    }
    unsigned char* at = bytes_.get() + size_;
    size_ += n;
    return at;
}

void ByteBuffer::swap(ByteBuffer& other) noexcept {
    std::swap(bytes_, other.bytes_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

void TrafficSecret::wipe() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    size = 0;
}

void RecordLayer::Direction::nonce(unsigned char* out) const {
    std::memcpy(out, iv.data(), ivSize);
    for (std::size_t i = 0; i < 8; ++i) {
        out[ivSize - 1 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
    }
}

bool RecordLayer::supports(std::uint16_t suite) { return find_suite(suite) != nullptr; }

RecordLayer::RecordLayer(std::uint16_t suite)
    : suite_(suite), pending_(std::make_unique_for_overwrite<unsigned char[]>(tlsMaxRecordCiphertext)) {}

RecordLayer::~RecordLayer() {
    EVP_CIPHER_CTX_free(read_.cipher);
    EVP_CIPHER_CTX_free(write_.cipher);
    if (!control_.empty()) {
        OPENSSL_cleanse(control_.data(), control_.size());
    }
}

std::unique_ptr<RecordLayer> RecordLayer::make(std::uint16_t suite, const TrafficSecret& read, const TrafficSecret& write) {
    const Suite* found = find_suite(suite);
    if (found == nullptr || read.size != found->hash || write.size != found->hash) {
        return nullptr;
    }
    // The library's reason texts, which our errors take.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    std::unique_ptr<RecordLayer> layer(new RecordLayer(suite));
    layer->read_.cipher = EVP_CIPHER_CTX_new();
    layer->write_.cipher = EVP_CIPHER_CTX_new();
    if (layer->read_.cipher == nullptr || layer->write_.cipher == nullptr ||
        !layer->set_keys(layer->read_, read.bytes.data(), read.size, false) ||
        !layer->set_keys(layer->write_, write.bytes.data(), write.size, true)) {
        return nullptr;
    }
    return layer;
}

bool RecordLayer::set_keys(Direction& direction, const unsigned char* secret, std::size_t size, bool encrypt) {
    const Suite& suite = *find_suite(suite_);
    std::array<unsigned char, 32> key{};
    bool ok = expand_label(suite.digest, secret, size, "key", key.data(), suite.key) &&
              expand_label(suite.digest, secret, size, "iv", direction.iv.data(), ivSize) &&
              EVP_CipherInit_ex2(direction.cipher, suite.cipher(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (ok && secret != direction.secret.bytes.data()) {
        std::memcpy(direction.secret.bytes.data(), secret, size);
        direction.secret.size = size;
    }
    direction.sequence = 0;
    return ok;
}

bool RecordLayer::next_keys(Direction& direction, bool encrypt) {
    const Suite& suite = *find_suite(suite_);
    TrafficSecret next;
    if (!expand_label(suite.digest, direction.secret.bytes.data(), direction.secret.size, "traffic upd",
                      next.bytes.data(), suite.hash)) {
        return false;
    }
    next.size = suite.hash;
    direction.secret.wipe();
    return set_keys(direction, next.bytes.data(), next.size, encrypt);
}

error_code RecordLayer::seal_record(std::uint8_t type, std::span<const std::span<const unsigned char>> pieces,
                                    std::size_t& piece, std::size_t& offset, std::size_t length, ByteBuffer& out) {
    const std::size_t wire = length + 1 + tagSize;
    unsigned char* record = out.extend(tlsRecordHeader + wire);
    record[0] = typeApplicationData;
    record[1] = 3;
    record[2] = 3;
    record[3] = static_cast<unsigned char>(wire >> 8);
    record[4] = static_cast<unsigned char>(wire & 0xFF);
    std::array<unsigned char, ivSize> nonce{};
    write_.nonce(nonce.data());
    EVP_CIPHER_CTX* cipher = write_.cipher;
    unsigned char* at = record + tlsRecordHeader;
    int n = 0;
    bool ok = EVP_CipherInit_ex2(cipher, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
              EVP_EncryptUpdate(cipher, nullptr, &n, record, static_cast<int>(tlsRecordHeader)) == 1;
    std::size_t left = length;
    while (ok && left > 0) {
        const auto& source = pieces[piece];
        const std::size_t take = std::min(left, source.size() - offset);
        if (take > 0) {
            ok = EVP_EncryptUpdate(cipher, at, &n, source.data() + offset, static_cast<int>(take)) == 1;
            at += n;
            offset += take;
            left -= take;
        }
        if (offset == source.size()) {
            ++piece;
            offset = 0;
        }
    }
    ok = ok && EVP_EncryptUpdate(cipher, at, &n, &type, 1) == 1;
    at += ok ? n : 0;
    ok = ok && EVP_EncryptFinal_ex(cipher, at, &n) == 1;
    at += ok ? n : 0;
    ok = ok && at == record + tlsRecordHeader + length + 1 &&
         EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), at) == 1;
    if (!ok) {
        out.shrink(tlsRecordHeader + wire);
        ERR_clear_error();
        return ssl_error(ERR_R_INTERNAL_ERROR);
    }
    ++write_.sequence;
    return {};
}

error_code RecordLayer::seal_bytes(std::uint8_t type, std::span<const unsigned char> bytes, ByteBuffer& out) {
    const std::span<const unsigned char> pieces[] = {bytes};
    std::size_t piece = 0;
    std::size_t offset = 0;
    return seal_record(type, pieces, piece, offset, bytes.size(), out);
}

error_code RecordLayer::after_sealed(ByteBuffer& out) {
    if (write_.sequence < key_record_limit_) {
        return {};
    }
    static constexpr unsigned char keyUpdate[] = {messageKeyUpdate, 0, 0, 1, 0};
    if (auto ec = seal_bytes(typeHandshake, keyUpdate, out)) {
        return ec;
    }
    if (!next_keys(write_, true)) {
        ERR_clear_error();
        return ssl_error(ERR_R_INTERNAL_ERROR);
    }
    return {};
}

RecordLayer::Sealed RecordLayer::seal(std::span<const std::span<const unsigned char>> pieces, std::size_t limit,
                                      ByteBuffer& out) {
    if (failed_) {
        return {failed_, 0};
    }
    if (closed_) {
        return {ssl_error(SSL_R_PROTOCOL_IS_SHUTDOWN), 0};
    }
    std::size_t total = 0;
    for (const auto& piece : pieces) {
        total += piece.size();
    }
    total = std::min(total, limit);
    std::size_t piece = 0;
    std::size_t offset = 0;
    std::size_t taken = 0;
    while (taken < total) {
        const std::size_t n = std::min(tlsRecordPlaintext, total - taken);
        error_code ec = seal_record(typeApplicationData, pieces, piece, offset, n, out);
        if (!ec) {
            taken += n;
            ec = after_sealed(out);
        }
        if (ec) {
            failed_ = ec;
            closed_ = true;
            return {ec, 0};
        }
    }
    return {{}, taken};
}

void RecordLayer::close(ByteBuffer& out) {
    if (closed_ || failed_) {
        return;
    }
    static constexpr unsigned char closeNotify[] = {alertWarning, alertCloseNotify};
    (void)seal_bytes(typeAlert, closeNotify, out);
    closed_ = true;
}

error_code RecordLayer::fail(int reason, int alert, ByteBuffer& out) {
    if (!closed_) {
        const unsigned char fatal[] = {alertFatal, static_cast<unsigned char>(alert)};
        (void)seal_bytes(typeAlert, fatal, out);
        closed_ = true;
    }
    failed_ = ssl_error(reason);
    return failed_;
}

error_code RecordLayer::control(std::uint8_t type, std::span<const unsigned char> content, ByteBuffer& out) {
    if (type == typeAlert) {
        if (content.size() != 2) {
            return fail(SSL_R_BAD_LENGTH, alertDecodeError, out);
        }
        if (content[1] == alertCloseNotify) {
            peer_closed_ = true;
            return {};
        }
        if (content[1] == alertUserCanceled) {
            // A warning the peer follows with its close_notify.
            return {};
        }
        // The peer has ended the session; nothing of ours follows its fatal alert.
        closed_ = true;
        failed_ = ssl_error(SSL_AD_REASON_OFFSET + content[1]);
        return failed_;
    }
    if (type == typeHandshake) {
        if (content.empty()) {
            return fail(SSL_R_BAD_LENGTH, alertUnexpectedMessage, out);
        }
        if (handshake_.size() + content.size() > maxHandshakeMessage + 4) {
            return fail(SSL_R_EXCESSIVE_MESSAGE_SIZE, alertIllegalParameter, out);
        }
        handshake_.append(content.data(), content.size());
        return handshake_messages(out);
    }
    return fail(SSL_R_UNEXPECTED_RECORD, alertUnexpectedMessage, out);
}

error_code RecordLayer::handshake_messages(ByteBuffer& out) {
    std::size_t at = 0;
    while (handshake_.size() - at >= 4) {
        const unsigned char* message = handshake_.data() + at;
        const std::size_t length = (std::size_t(message[1]) << 16) | (std::size_t(message[2]) << 8) | message[3];
        if (length > maxHandshakeMessage) {
            return fail(SSL_R_EXCESSIVE_MESSAGE_SIZE, alertIllegalParameter, out);
        }
        if (handshake_.size() - at < 4 + length) {
            break;
        }
        if (message[0] == messageNewSessionTicket) {
            // This stream never resumes a session.
            at += 4 + length;
            continue;
        }
        if (message[0] != messageKeyUpdate) {
            return fail(SSL_R_UNEXPECTED_MESSAGE, alertUnexpectedMessage, out);
        }
        if (length != 1) {
            return fail(SSL_R_BAD_KEY_UPDATE, alertDecodeError, out);
        }
        const unsigned char requested = message[4];
        if (requested > 1) {
            return fail(SSL_R_BAD_KEY_UPDATE, alertIllegalParameter, out);
        }
        at += 5;
        // The next record is under the new key: nothing of this one may follow the update.
        if (at != handshake_.size()) {
            return fail(SSL_R_NOT_ON_RECORD_BOUNDARY, alertUnexpectedMessage, out);
        }
        if (!next_keys(read_, false)) {
            ERR_clear_error();
            return fail(ERR_R_INTERNAL_ERROR, alertInternalError, out);
        }
        if (requested == 1 && !closed_) {
            static constexpr unsigned char keyUpdate[] = {messageKeyUpdate, 0, 0, 1, 0};
            if (auto ec = seal_bytes(typeHandshake, keyUpdate, out)) {
                failed_ = ec;
                closed_ = true;
                return ec;
            }
            if (!next_keys(write_, true)) {
                ERR_clear_error();
                return fail(ERR_R_INTERNAL_ERROR, alertInternalError, out);
            }
        }
    }
    if (at > 0) {
        const std::size_t rest = handshake_.size() - at;
        std::memmove(handshake_.data(), handshake_.data() + at, rest);
        handshake_.shrink(at);
    }
    return {};
}

RecordLayer::Opened RecordLayer::open(std::span<const unsigned char> input,
                                      std::span<const std::span<unsigned char>> space, ByteBuffer& out) {
    Opened result;
    if (failed_) {
        result.ec = failed_;
        return result;
    }
    SpaceCursor cursor(space);
    if (has_pending()) {
        const std::size_t n = cursor.put(pending_.get() + pending_begin_, pending_end_ - pending_begin_);
        pending_begin_ += n;
        result.delivered += n;
        if (has_pending()) {
            return result;
        }
        pending_begin_ = pending_end_ = 0;
    }
    // An error after some bytes were given: they go back now, the error with the next call.
    auto failed = [&result](error_code ec) {
        if (result.delivered == 0) {
            result.ec = ec;
        }
        return result;
    };
    while (cursor.room() && !peer_closed_) {
        const auto rest = input.subspan(result.consumed);
        if (rest.size() < tlsRecordHeader) {
            break;
        }
        const unsigned char* header = rest.data();
        const std::size_t length = (std::size_t(header[3]) << 8) | header[4];
        if (header[0] != typeApplicationData) {
            return failed(fail(SSL_R_BAD_RECORD_TYPE, alertUnexpectedMessage, out));
        }
        if (header[1] != 3 || header[2] != 3) {
            return failed(fail(SSL_R_WRONG_VERSION_NUMBER, alertProtocolVersion, out));
        }
        if (length > tlsMaxRecordCiphertext) {
            return failed(fail(SSL_R_ENCRYPTED_LENGTH_TOO_LONG, alertRecordOverflow, out));
        }
        if (length < 1 + tagSize) {
            return failed(fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, alertBadRecordMac, out));
        }
        if (rest.size() < tlsRecordHeader + length) {
            break;
        }
        const unsigned char* ciphertext = header + tlsRecordHeader;
        const std::size_t size = length - tagSize;

        // Opened into the caller's space, and what does not fit into the pending buffer. None
        // of it counts as given before the tag has been checked.
        std::array<Segment, maxSegments> segments{};
        std::size_t count = 0;
        const std::size_t in_space = cursor.ahead(size, segments.data(), count, maxSegments - 1);
        if (in_space < size) {
            segments[count++] = {pending_.get(), size - in_space};
        }
        std::array<unsigned char, ivSize> nonce{};
        read_.nonce(nonce.data());
        EVP_CIPHER_CTX* cipher = read_.cipher;
        int n = 0;
        bool ok = EVP_CipherInit_ex2(cipher, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
                  EVP_DecryptUpdate(cipher, nullptr, &n, header, static_cast<int>(tlsRecordHeader)) == 1;
        std::size_t done = 0;
        for (std::size_t i = 0; ok && i < count; ++i) {
            ok = EVP_DecryptUpdate(cipher, segments[i].data, &n, ciphertext + done, static_cast<int>(segments[i].size)) ==
                     1 &&
                 static_cast<std::size_t>(n) == segments[i].size;
            done += segments[i].size;
        }
        unsigned char tail[16];
        ok = ok &&
             EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize),
                                 const_cast<unsigned char*>(ciphertext + size)) == 1 &&
             EVP_DecryptFinal_ex(cipher, tail, &n) == 1;
        if (!ok) {
            ERR_clear_error();
            return failed(fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, alertBadRecordMac, out));
        }
        if (++read_.sequence == 0) {
            return failed(fail(ERR_R_INTERNAL_ERROR, alertInternalError, out));
        }
        result.consumed += tlsRecordHeader + length;

        // The content type is the last byte that is not padding.
        std::size_t inner = size;
        while (inner > 0 && byte_at(segments.data(), count, inner - 1) == 0) {
            --inner;
        }
        if (inner == 0) {
            return failed(fail(SSL_R_UNEXPECTED_MESSAGE, alertUnexpectedMessage, out));
        }
        const std::uint8_t type = byte_at(segments.data(), count, inner - 1);
        const std::size_t data = inner - 1;
        if (data > tlsRecordPlaintext) {
            return failed(fail(SSL_R_DATA_LENGTH_TOO_LONG, alertRecordOverflow, out));
        }
        if (type != typeHandshake && !handshake_.empty()) {
            // A handshake message cut by a record of another type.
            return failed(fail(SSL_R_UNEXPECTED_MESSAGE, alertUnexpectedMessage, out));
        }
        if (type == typeApplicationData) {
            const std::size_t given = std::min(data, in_space);
            cursor.advance(given);
            result.delivered += given;
            if (data > in_space) {
                // The rest waits in the pending buffer, which the next record would overwrite.
                pending_begin_ = 0;
                pending_end_ = data - in_space;
                break;
            }
            continue;
        }
        control_.clear();
        std::size_t copied = 0;
        for (std::size_t i = 0; i < count && copied < data; ++i) {
            const std::size_t take = std::min(segments[i].size, data - copied);
            control_.append(segments[i].data, take);
            copied += take;
        }
        const error_code ec = control(type, std::span<const unsigned char>(control_.data(), control_.size()), out);
        OPENSSL_cleanse(control_.data(), control_.size());
        control_.clear();
        if (ec) {
            return failed(ec);
        }
    }
    return result;
}

}  // namespace protocol::tls_detail
