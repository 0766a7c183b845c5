#include "service/RequestPath.h"

#include "helper/UuidVerificationHelper.h"
#include "service/RequestService.h"

namespace tervane::measurement_sdk {

namespace {

// Not <cctype>: its answers depend on the process's locale.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool RequestPath::isUuid(std::string_view text) { return measurement_library::UuidVerificationHelper::isUuidText(text); }

std::string RequestPath::encodeSegment(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

std::string RequestPath::placeIdentifiers(const measurement_library::RequestService& requestService,
                                          const std::string& url, const std::optional<std::string>& agentUuid,
                                          const std::optional<std::string>& measurementUuid) {
    if (agentUuid && !isUuid(*agentUuid)) {
        throw InvalidPathParameter("agent identifier is not a UUID");
    }
    if (measurementUuid && !isUuid(*measurementUuid)) {
        throw InvalidPathParameter("measurement identifier is not a UUID");
    }
    return requestService.placePathParametersInUrl(url, agentUuid, measurementUuid);
}

}  // namespace tervane::measurement_sdk
