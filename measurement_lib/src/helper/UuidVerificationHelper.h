#pragma once

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "dto/ApiResponse.h"
#include "dto/RegistrationResponse.h"

namespace Poco {
class Logger;
}  // namespace Poco

namespace tervane::measurement_library {

class RunnerConfiguration;

// The agent's identity with the controller: checks a known agent identifier,
// asks for a new one and stores it where the run keeps its identity (the run
// configuration, the error-reporting context and the files the run names).
//
// Every exchange is one registration request through the process-wide
// controller client, bounded by its 10 s time-out. Only identifiers in the
// canonical UUID text form are accepted from outside: anything else is
// treated as no identifier, so that it never reaches a file or a URL.
//
// Runs on the measurement thread only; `verifiedAgentUuids` has no lock.
class UuidVerificationHelper {
public:
    // "agentUuid: ", the identifier line of a YAML run configuration.
    static const std::string agentUuidBaseYaml;
    // "\"agent_id\": ", the member of a control document in JSON text.
    static const std::string agentUuidBaseJson;

    UuidVerificationHelper();
    UuidVerificationHelper(const UuidVerificationHelper&) = delete;
    UuidVerificationHelper& operator=(const UuidVerificationHelper&) = delete;

    static UuidVerificationHelper& get();

    // The identifier without surrounding white space and line breaks, when what
    // remains is a UUID in text form (8-4-4-4-12 hexadecimal digits, either
    // letter case, kept as it is); empty otherwise. Use it for every identifier
    // read from a file or received from the controller.
    static std::optional<std::string> normalizeAgentUuid(const std::string& text);

    // Whether the controller confirms the identifier (taken as
    // normalizeAgentUuid gives it). Confirmed identifiers are remembered for
    // the life of the process and not asked again; one that is no UUID is not
    // known and is not sent.
    bool isKnownAgentUuid(const std::string& agentUuid);

    // The controller's answer to a registration naming `agentUuid` (an empty
    // identifier asks for a new one); empty when the request failed.
    std::unique_ptr<ApiResponse<RegistrationResponse>> fetchRegistrationResponse(const std::string& agentUuid) const;

    // The identifier the controller hands out, or empty text when it gave
    // none, or one that is no UUID (refused with an error in the log).
    std::string fetchNewAgentUuid() const;

    // Puts the identifier into the run configuration and the error-reporting
    // context and rewrites the agent-identifier file, the run-configuration
    // file (`runnerConfigurationFile`, may be empty; YAML, its "agentUuid: "
    // lines edited as text) and the control-document file the configuration
    // names (JSON, read and written with the JSON library: every "agent_id"
    // member, "agent-id" in the wire form, that holds a text gets the
    // identifier, everything else keeps its
    // value; a file that is no JSON, or has no such member, is left as it is).
    // An empty identifier, or one that is no UUID, changes nothing. True when
    // at least one file was written.
    bool storeAgentUuid(const std::string& agentUuid, RunnerConfiguration& configuration,
                        const std::string& runnerConfigurationFile) const;

private:
    // True when the file was written.
    bool rewriteControlDocument(const std::string& path, const std::string& text, const std::string& uuid) const;

    std::unordered_set<std::string> verifiedAgentUuids;
    std::regex yamlAgentUuidRegex;
    Poco::Logger& logger;
};

}  // namespace tervane::measurement_library
