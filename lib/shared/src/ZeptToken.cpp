#include "shared/tokenhelper/ZeptToken.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <charconv>
#include <memory>

#include "Base64.h"
#include "Hex.h"
#include "platform_text/Uuid.h"
#include "shared/certhelper/CertHelper.h"

namespace shared::tokenhelper {

namespace {

std::string uuidText(const std::array<std::uint8_t, 16>& bytes) {
    boost::uuids::uuid uuid{};
    std::copy(bytes.begin(), bytes.end(), uuid.begin());
    return boost::uuids::to_string(uuid);  // lower-case, hyphenated
}

// Decimal digits only (no sign, no blanks), within the unsigned 64-bit range.
bool parseSeconds(std::string_view text, std::uint64_t& out) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

Expected<std::vector<std::uint8_t>> hmacSha3(std::string_view key, std::string_view message) {
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) {
        return fail("failed to compute token HMAC");
    }
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) {
        return fail("failed to compute token HMAC");
    }
    char digest[] = "SHA3-256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal for HMAC; a non-null pointer keeps OpenSSL from treating it as
    // "no key given".
    static const unsigned char noKey = 0;
    const auto* keyBytes = key.empty() ? &noKey : reinterpret_cast<const unsigned char*>(key.data());
    std::vector<std::uint8_t> out(32);
    std::size_t written = 0;
    if (EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
        return fail("failed to compute token HMAC");
    }
    return out;
}

}  // namespace

Expected<ZeptToken> ZeptToken::create(std::span<const std::uint8_t> uuid, Timestamp timestamp,
                                      std::string_view secret_key) {
    if (uuid.size() != 16) {
        return fail("uuid must be exactly 16 bytes long");
    }
    ZeptToken token;
    std::copy(uuid.begin(), uuid.end(), token.uuid.begin());
    token.timestamp = timestamp;
    const std::string signedText = uuidText(token.uuid) + "_" + std::to_string(timestamp.count());
    auto hmac = hmacSha3(secret_key, signedText);
    if (!hmac) {
        return fail(hmac.error());
    }
    token.hmac = std::move(*hmac);
    return token;
}

Expected<ZeptToken> ZeptToken::from_secret(std::string_view secret_key) {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    if (sinceEpoch.count() < 0) {
        return fail("system error: failed to get current timestamp");
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const boost::uuids::uuid uuid = boost::uuids::random_generator()();
    return create(std::span<const std::uint8_t>(uuid.begin(), uuid.end()),
                  Timestamp{static_cast<std::uint64_t>(seconds.count())}, secret_key);
}

Expected<ZeptToken> ZeptToken::from_token(std::string_view text) {
    // Only the first three parts count; anything from a third underscore on is ignored.
    std::string_view parts[3];
    std::size_t count = 0;
    std::size_t begin = 0;
    while (count < 3) {
        const std::size_t end = text.find('_', begin);
        parts[count++] = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (end == std::string_view::npos) {
            break;
        }
        begin = end + 1;
    }

    ZeptToken token;
    const auto uuid = tervane::platform::text::parseUuidText(parts[0]);
    if (!uuid) {
        return fail("token contains invalid UUID");
    }
    token.uuid = *uuid;
    if (count < 2) {
        return fail("invalid token: missing timestamp");
    }
    std::uint64_t seconds = 0;
    if (!parseSeconds(parts[1], seconds)) {
        return fail("token contains invalid timestamp");
    }
    token.timestamp = Timestamp{seconds};
    if (count < 3) {
        return fail("invalid token: missing HMAC");
    }
    const auto hexText = detail::base64StandardDecode(parts[2]);
    if (!hexText) {
        return fail("token contains invalid base64 HMAC");
    }
    auto hmac = detail::decodeHex(std::string_view(reinterpret_cast<const char*>(hexText->data()), hexText->size()));
    if (!hmac) {
        return fail(hmac.error());
    }
    token.hmac = std::move(*hmac);
    return token;
}

bool ZeptToken::is_signed_with(std::string_view secret_key) const {
    const auto expected = create(uuid, timestamp, secret_key);
    return expected && expected->hmac.size() == hmac.size() &&
           CRYPTO_memcmp(expected->hmac.data(), hmac.data(), hmac.size()) == 0;
}

std::string ZeptToken::to_string() const {
    const std::string hex = certhelper::CertHelper::bytes_to_hex_string(hmac);
    return uuidText(uuid) + "_" + std::to_string(timestamp.count()) + "_" +
           detail::base64UrlEncode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hex.data()),
                                                                 hex.size()));
}

}  // namespace shared::tokenhelper
