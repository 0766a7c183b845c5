#include "platform_text/Uuid.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <exception>

namespace tervane::platform::text {

std::optional<UuidBytes> parseUuidText(std::string_view text) noexcept {
    // Boost's reader also takes braces and the form without hyphens; identifiers here are only
    // ever the hyphenated form, so its shape is checked first.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    try {
        const boost::uuids::uuid uuid = boost::uuids::string_generator()(text.begin(), text.end());
        UuidBytes bytes;
        std::copy(uuid.begin(), uuid.end(), bytes.begin());
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tervane::platform::text
