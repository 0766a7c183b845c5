#pragma once

// The helpers every REST call of the facade shares: the client description
// that travels as "request_info" in a request envelope, and the "data" and
// "errors" members of an answer envelope as JSON text.
//
// Stateless; every operation may be called from any thread at once.

#include <optional>
#include <string>

#include "dto/ApiRequestInfo.h"

namespace tervane::measurement_sdk {

class ApiDataParser {
public:
    // Fills the description of this client: fixed facts, the agent and the
    // language of the call, the application information the host sent
    // (read through its guarded accessor), and the five device facts, each
    // asked anew from its command (a fact that cannot be had stays absent).
    // Blocks for as long as those commands take (5 s each at most).
    static void fillAdditionalRequestInfoParams(measurement_library::ApiRequestInfo& info, std::string agentUuid,
                                                std::optional<std::string> language);

    // The member "data" / "errors" of a JSON object as compact JSON text
    // (object members sorted by key); nothing for a body that is no JSON
    // object, a missing or null member, or nesting deeper than
    // maxNestingDepth. Never throws.
    static std::optional<std::string> getData(const std::string& body);
    static std::optional<std::string> getErrors(const std::string& body);

    // Deeper answers are refused before they are parsed: writing them out
    // again recurses once per level, and an answer of the controller can be
    // tens of megabytes of brackets.
    static constexpr std::size_t maxNestingDepth = 512;
};

}  // namespace tervane::measurement_sdk
