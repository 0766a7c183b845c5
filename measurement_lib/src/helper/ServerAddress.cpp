#include "helper/ServerAddress.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace tervane::measurement_library {

std::optional<std::string> ServerAddress::refusal(std::string_view address) {
    if (address.empty()) {
        return "the address is empty";
    }
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            return "the address holds a control character or a blank";
        }
    }
    try {
        const Poco::URI uri{std::string(address)};
        const std::string scheme = Poco::toLower(uri.getScheme());
        if (scheme != "http" && scheme != "https") {
            return "the address is no http or https URL";
        }
        if (uri.getHost().empty()) {
            return "the address names no host";
        }
    } catch (const Poco::Exception&) {
        return "the address is no URL";
    }
    return std::nullopt;
}

}  // namespace tervane::measurement_library
