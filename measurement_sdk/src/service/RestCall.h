#pragma once

// The request pattern every REST service of the facade shares: the address
// from the base address and the service's path, the identifiers checked and
// put in, the query from what the caller gave, one exchange through the
// process-wide request service, and the answer's body whatever its status.
// Includes service/RequestServiceJson.h: for .cpp files only.

#include <Poco/Logger.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "service/RequestServiceJson.h"

namespace tervane::measurement_sdk::rest {

using Query = std::map<std::string, std::string>;

// Each key only when its value was given; numbers as decimal text.
inline void put(Query& query, const char* key, const std::optional<std::string>& value) {
    if (value) {
        query[key] = *value;
    }
}
inline void put(Query& query, const char* key, std::optional<int> value) {
    if (value) {
        query[key] = std::to_string(*value);
    }
}

// url + path with "{agentUuid}" and "{measurementUuid}" filled; nothing,
// after an error line on `logger`, when a given identifier is not UUID text,
// so that no request goes out.
std::optional<std::string> address(const measurement_library::RequestService& requestService, Poco::Logger& logger,
                                   const std::string& url, const std::string& path,
                                   const std::optional<std::string>& agentUuid,
                                   const std::optional<std::string>& measurementUuid = std::nullopt);

// One exchange; the body printed as JSON (none for NoRequestBody). The
// answer's body whatever the status; nothing when no answer came.
template <class Req>
std::optional<std::string> send(measurement_library::RequestService& requestService, const std::string& address,
                                const char* method, const Req& body, const Query& query, unsigned long timeoutMs) {
    auto answer = requestService.performRequest(address, method, body, query, timeoutMs);
    if (!answer) {
        return std::nullopt;
    }
    return std::get<1>(std::move(*answer));
}

}  // namespace tervane::measurement_sdk::rest
