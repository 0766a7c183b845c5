#pragma once

// An error value in the shape of NSError: a domain, a code and user
// information whose NSLocalizedDescriptionKey entry is the description the
// user interface sees. Value type; safe to copy between threads.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform_foundation/String.h"
#include "platform_foundation/Value.h"

namespace tervane::platform::foundation {

// The POSIX error domain.
inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
// The domain of the JSON serialiser's errors.
inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";
// The user-information key of the localized description.
inline constexpr std::string_view NSLocalizedDescriptionKey = "NSLocalizedDescription";

class Error {
public:
    Error(std::string domain, std::int64_t code, Map userInfo = {});

    // errorWithDomain:code:userInfo: with only a description (nil leaves the
    // description out, so localizedDescription falls back to its default).
    static Error withDescription(std::string_view domain, std::int64_t code, const String& description);

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const Map& userInfo() const noexcept { return userInfo_; }

    // The NSLocalizedDescriptionKey entry when it is a string; otherwise the
    // POSIX text of the code (POSIX domain, code > 0), else
    // "The operation couldn't be completed. (<domain> error <code>.)".
    std::string localizedDescription() const;

    // Error Domain=<domain> Code=<code> "<description>" UserInfo={<key>=<value>, ...}
    std::string description() const;

    friend bool operator==(const Error& a, const Error& b) = default;

private:
    std::string domain_;
    std::int64_t code_;
    Map userInfo_;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace tervane::platform::foundation
