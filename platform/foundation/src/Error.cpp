#include "platform_foundation/Error.h"

#include <cstring>
#include <ostream>

namespace tervane::platform::foundation {

Error::Error(std::string domain, std::int64_t code, Map userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::withDescription(std::string_view domain, std::int64_t code, const String& description) {
    Map userInfo;
    if (!description.isNil()) {
        userInfo.set(std::string(NSLocalizedDescriptionKey), description.str());
    }
    return Error(std::string(domain), code, std::move(userInfo));
}

std::string Error::localizedDescription() const {
    if (const Value* text = userInfo_.find(NSLocalizedDescriptionKey); text && text->string()) {
        return *text->string();
    }
    if (domain_ == NSPOSIXErrorDomain && code_ > 0 && code_ < 4096) {
        // strerror_r in its GNU form; the buffer is only used for unknown codes.
        char buffer[256];
        return ::strerror_r(static_cast<int>(code_), buffer, sizeof buffer);
    }
    return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::description() const {
    std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription() +
                      "\" UserInfo={";
    bool first = true;
    for (const auto& [key, value] : userInfo_) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += '=';
        out += value.string() ? *value.string() : value.debugText();
    }
    out += '}';
    return out;
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.description();
}

}  // namespace tervane::platform::foundation
