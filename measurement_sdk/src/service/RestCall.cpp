#include "service/RestCall.h"

#include "service/RequestPath.h"

namespace tervane::measurement_sdk::rest {

std::optional<std::string> address(const measurement_library::RequestService& requestService, Poco::Logger& logger,
                                   const std::string& url, const std::string& path,
                                   const std::optional<std::string>& agentUuid,
                                   const std::optional<std::string>& measurementUuid) {
    try {
        return RequestPath::placeIdentifiers(requestService, url + path, agentUuid, measurementUuid);
    } catch (const InvalidPathParameter& refused) {
        poco_error_f2(logger, "request to %s not sent: %s", path, std::string(refused.what()));
        return std::nullopt;
    }
}

}  // namespace tervane::measurement_sdk::rest
