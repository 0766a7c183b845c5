#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Expected.h"

namespace shared::tokenhelper {

// The access token that every connection presents in its initialisation request. The client
// never checks a token; the server does (is_signed_with). Neither a key nor a token is built in: both come
// from the configuration at run time.
//
// Text form: "<uuid>_<seconds>_<base64 of the hex text of the HMAC>", for example (with a
// 32-byte HMAC and a 10-digit time) 136 characters long.
struct ZeptToken {
    // Whole seconds since the Unix epoch; nothing below a second is ever used.
    using Timestamp = std::chrono::duration<std::uint64_t>;

    std::array<std::uint8_t, 16> uuid{};
    Timestamp timestamp{};
    // 32 bytes of HMAC-SHA3-256 for a token made from a key; any length for a parsed one.
    std::vector<std::uint8_t> hmac;

    // HMAC-SHA3-256 over "<uuid lower-case hyphenated>_<seconds>" keyed with the bytes of
    // `secret_key` (which may be empty). Fails when `uuid` is not 16 bytes long.
    static Expected<ZeptToken> create(std::span<const std::uint8_t> uuid, Timestamp timestamp,
                                      std::string_view secret_key);
    // A fresh token: the system clock's time and a random version-4 UUID.
    static Expected<ZeptToken> from_secret(std::string_view secret_key);
    // Parses the text form; the HMAC is taken as it is and not verified.
    static Expected<ZeptToken> from_token(std::string_view text);

    std::string to_string() const;
    std::vector<std::uint8_t> get_hmac() const { return hmac; }

    // The server's check: whether `hmac` is the HMAC that create() makes of this token's UUID
    // and time with `secret_key`, compared in constant time. The time's freshness is the
    // server's own rule.
    bool is_signed_with(std::string_view secret_key) const;

    friend bool operator==(const ZeptToken&, const ZeptToken&) = default;
};

}  // namespace shared::tokenhelper
