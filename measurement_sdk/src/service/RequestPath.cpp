#include "service/RequestPath.h"

#include <Poco/URI.h>

#include "platform_text/Uuid.h"
#include "service/RequestService.h"

namespace tervane::measurement_sdk {

bool RequestPath::isUuid(std::string_view text) { return platform::text::isUuidText(text); }

std::string RequestPath::encodeSegment(std::string_view value) {
    // Every reserved character of RFC 3986 beside those Poco always encodes: what is left
    // unencoded is exactly the unreserved set.
    static const std::string reserved = ":/?#[]@!$&'()*+,;=";
    std::string out;
    Poco::URI::encode(std::string(value), reserved, out);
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
