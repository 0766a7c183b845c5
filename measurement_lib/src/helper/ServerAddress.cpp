#include "helper/ServerAddress.h"

#include "helper/OptionValue.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace tervane::measurement_library {

namespace {

// The port text of a "scheme://[user@]host:port/..." address, if it names one: the URL reader
// refuses a bad one without saying that it is the port.
std::optional<std::string_view> portOf(std::string_view address) {
    const auto start = address.find("://");
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view authority = address.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        authority.remove_prefix(close + 1);
    }
    const auto colon = authority.find(':');
    if (colon == std::string_view::npos || colon + 1 == authority.size()) return std::nullopt;
    return authority.substr(colon + 1);
}

}  // namespace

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
    if (const auto port = portOf(address); port && !OptionValue::parsePort(*port)) {
        return "the address's port " + std::string(*port) + " is not a number from 1 to 65535";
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
