// libFuzzer entry: any bytes as a server address from outside, and as text
// that goes into a JSON document. A crash or a sanitizer report is a finding,
// and so is: an address taken that holds a control character or a blank or
// is no http(s) URL with a host; a shown address that holds a control
// character, or that a second masking changes; text made valid that is not
// UTF-8, changes valid text, or does not come back whole through the JSON
// writer and parser.

#include <Poco/String.h>
#include <Poco/URI.h>

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/BoostJsonHelper.h"
#include "helper/LogMasking.h"
#include "helper/ServerAddress.h"
#include "platform_text/Utf8.h"

using tervane::measurement_library::BoostJsonHelper;
using tervane::measurement_library::LogMasking;
using tervane::measurement_library::ServerAddress;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (!ServerAddress::refusal(text)) {
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte <= 0x20 || byte == 0x7F) std::abort();
        }
        const Poco::URI uri(text);
        const std::string scheme = Poco::toLower(uri.getScheme());
        if ((scheme != "http" && scheme != "https") || uri.getHost().empty()) std::abort();
    }

    const std::string shown = LogMasking::maskAddress(text);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) std::abort();
    }
    if (LogMasking::maskAddress(shown) != shown) std::abort();

    const std::string valid = tervane::platform::text::withReplacementCharacters(text);
    if (!tervane::platform::text::isValidUtf8(valid)) std::abort();
    if (tervane::platform::text::isValidUtf8(text) != (valid == text)) std::abort();
    if (tervane::platform::text::withReplacementCharacters(valid) != valid) std::abort();
    boost::json::object document;
    document[text] = text;
    const boost::json::value parsed = BoostJsonHelper::parse(BoostJsonHelper::serialize(document));
    const boost::json::value* member = parsed.as_object().if_contains(valid);
    if (member == nullptr || member->as_string() != valid) std::abort();
    return 0;
}
