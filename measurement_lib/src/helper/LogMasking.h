#pragma once

// Secrets stay out of the logs: the HTTP clients, and whatever else logs a
// document, pass every body through maskSecrets, the one masking rule of the
// library. Stateless; any thread.

#include <string>
#include <string_view>

namespace tervane::measurement_library {

class LogMasking {
public:
    // What a secret value is replaced by.
    static constexpr std::string_view maskedValue = "\"***\"";

    // True when a JSON member (or a query parameter) of this name holds a
    // secret: the name contains "token", "password", "passwd", "secret",
    // "key", "credential", "auth" (so "authorization" too), "bearer" or
    // "jwt", in any letter case.
    static bool isSecretKey(std::string_view name);

    // The text with every secret value replaced by maskedValue: the value of
    // a member whose name holds a secret (a string, a number, a literal, a
    // whole object or array), and the "value" of an option pair whose "name"
    // names a secret ({"name": "auth_token", "value": "..."}, in either order),
    // the way the LMAP documents carry their settings. Everything else, white
    // space included, is kept as it was. The text need not be valid JSON: a
    // cut-off body or JSON inside other text is masked as far as it goes, and
    // text without members comes back unchanged.
    static std::string maskSecrets(std::string_view text);

    // An address as it may be logged or shown: the user-info part of its
    // authority (`http://user:password@host`) becomes "***", so does the
    // value of every query parameter whose name isSecretKey
    // (`?access_token=...`), and control characters are written as \xNN so
    // that no address can add lines to a log.
    static std::string maskAddress(std::string_view address);
};

}  // namespace tervane::measurement_library
