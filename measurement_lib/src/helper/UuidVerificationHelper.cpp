#include "helper/UuidVerificationHelper.h"

#include <Poco/Logger.h>

#include <utility>

#include "RunnerConfiguration.h"
#include "dto/ApiRequest.h"
#include "dto/RegistrationRequest.h"
#include "helper/BoostJsonHelper.h"
#include "helper/FileHelper.h"
#include "helper/SentryHelper.h"
#include "json/IdentityJson.h"
#include "platform_text/Uuid.h"
#include "service/HttpConnectionServiceJson.h"
#include "service/RequestCreationService.h"

namespace tervane::measurement_library {

namespace {

constexpr unsigned long registrationTimeoutMs = 10000;
constexpr const char* agentIdMember = "agent_id";
// Its name in a document in the controller's wire form.
constexpr const char* wireAgentIdMember = "agent-id";

// Every "agent_id" (or "agent-id") member that holds a text, at any depth,
// gets the identifier; returns how many there were.
std::size_t replaceAgentIds(boost::json::value& value, const std::string& uuid) {
    std::size_t replaced = 0;
    if (boost::json::array* array = value.if_array()) {
        for (boost::json::value& element : *array) {
            replaced += replaceAgentIds(element, uuid);
        }
    } else if (boost::json::object* object = value.if_object()) {
        for (boost::json::key_value_pair& member : *object) {
            if ((member.key() == agentIdMember || member.key() == wireAgentIdMember) && member.value().is_string()) {
                member.value() = uuid;
                ++replaced;
            } else {
                replaced += replaceAgentIds(member.value(), uuid);
            }
        }
    }
    return replaced;
}

}  // namespace

const std::string UuidVerificationHelper::agentUuidBaseYaml = "agentUuid: ";
const std::string UuidVerificationHelper::agentUuidBaseJson = "\"agent_id\": ";

UuidVerificationHelper::UuidVerificationHelper()
    : yamlAgentUuidRegex(agentUuidBaseYaml + R"([\w-]*)"),
      logger(Poco::Logger::get("UuidVerificationHelper")) {}

UuidVerificationHelper& UuidVerificationHelper::get() {
    static UuidVerificationHelper helper;
    return helper;
}

std::optional<std::string> UuidVerificationHelper::normalizeAgentUuid(const std::string& text) {
    constexpr const char* whiteSpace = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(whiteSpace);
    if (first == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t last = text.find_last_not_of(whiteSpace);
    std::string trimmed = text.substr(first, last - first + 1);
    if (!platform::text::isUuidText(trimmed)) {
        return std::nullopt;
    }
    return trimmed;
}

bool UuidVerificationHelper::isKnownAgentUuid(const std::string& agentUuid) {
    const std::optional<std::string> checked = normalizeAgentUuid(agentUuid);
    if (!checked) {
        poco_warning(logger, "agent uuid to verify is no UUID; it is not sent to the controller.");
        return false;
    }
    const std::string& uuid = *checked;
    if (verifiedAgentUuids.count(uuid) > 0) {
        poco_information_f1(logger, "agent uuid: %s found in previously verified set.", uuid);
        return true;
    }
    poco_debug_f1(logger, "verifying agent uuid: %s with controller.", uuid);
    const auto response = fetchRegistrationResponse(uuid);
    if (!response) {
        return false;
    }
    if (response->data.agent_uuid == uuid) {
        poco_information_f1(logger, "agent uuid: %s is valid.", uuid);
        verifiedAgentUuids.insert(uuid);
        return true;
    }
    poco_information_f1(logger, "agent uuid: %s is invalid.", uuid);
    return false;
}

std::unique_ptr<ApiResponse<RegistrationResponse>> UuidVerificationHelper::fetchRegistrationResponse(
    const std::string& agentUuid) const {
    const auto request = RequestCreationService::get().createRegistrationRequest();
    if (!agentUuid.empty()) {
        poco_debug_f1(logger, "preparing registration request w/agent uuid: %s", agentUuid);
    } else {
        poco_debug(logger, "preparing registration request w/out agent uuid.");
    }
    // Present even when empty: an empty identifier asks the controller for a new one.
    request->request_info.agent_uuid = agentUuid;
    return HttpConnectionService::get()
        .doRequest<ApiResponse<RegistrationResponse>, ApiRequest<RegistrationRequest>>(
            ServerResources::MEASUREMENT_AGENTS, request.get(), registrationTimeoutMs);
}

std::string UuidVerificationHelper::fetchNewAgentUuid() const {
    const auto response = fetchRegistrationResponse("");
    if (!response) {
        poco_debug(logger, "Unable to fetch new agent uuid from controller.");
        return "";
    }
    const std::string& received = response->data.agent_uuid;
    if (received.empty()) {
        poco_information_f1(logger, "received new agent uuid: %s from controller.", received);
        return "";
    }
    std::optional<std::string> agentUuid = normalizeAgentUuid(received);
    if (!agentUuid) {
        // Not echoed: text that is no UUID may be anything, and it goes nowhere.
        poco_error(logger, "refused the agent uuid from the controller: it is no UUID.");
        return "";
    }
    poco_information_f1(logger, "received new agent uuid: %s from controller.", *agentUuid);
    return *agentUuid;
}

bool UuidVerificationHelper::rewriteControlDocument(const std::string& path, const std::string& text,
                                                   const std::string& uuid) const {
    boost::json::value document;
    try {
        document = BoostJsonHelper::parse(text);
    } catch (const std::exception& error) {
        poco_warning_f2(logger, "not rewriting %s: it is no JSON (%s).", path, std::string(error.what()));
        return false;
    }
    if (replaceAgentIds(document, uuid) == 0) {
        return false;  // nothing to change: the file stays byte for byte
    }
    return FileHelper::writeToFile(path, BoostJsonHelper::serialize(document));
}

bool UuidVerificationHelper::storeAgentUuid(const std::string& agentUuid, RunnerConfiguration& configuration,
                                            const std::string& runnerConfigurationFile) const {
    if (agentUuid.empty()) {
        return false;
    }
    const std::optional<std::string> checked = normalizeAgentUuid(agentUuid);
    if (!checked) {
        poco_error(logger, "refused to store an agent uuid that is no UUID.");
        return false;
    }
    const std::string& uuid = *checked;
    configuration.agentUuid = uuid;
    SentryHelper::setContext({uuid, std::nullopt});
    SentryHelper::updateSentryContext();

    bool written = false;
    if (!configuration.agentUuidFile.empty()) {
        poco_debug_f1(logger, "writing agent uuid: %s to agent uuid file.", uuid);
        written = FileHelper::writeToFile(configuration.agentUuidFile, uuid) || written;
    }

    // A file that reads as empty (missing or unreadable) is left alone rather
    // than overwritten with nothing.
    const auto readOrSkip = [&](const std::string& path) -> std::optional<std::string> {
        std::string text = FileHelper::readFromFile(path);
        if (text.empty()) {
            poco_warning_f1(logger, "not rewriting %s: it reads as empty.", path);
            return std::nullopt;
        }
        return text;
    };
    if (!runnerConfigurationFile.empty()) {
        poco_debug_f1(logger, "writing agent uuid: %s to runner configuration.", uuid);
        if (const auto text = readOrSkip(runnerConfigurationFile)) {
            // YAML, edited as text. The replacement is a checked UUID, so it
            // holds no "$" that regex_replace would expand.
            written = FileHelper::writeToFile(runnerConfigurationFile,
                                              std::regex_replace(*text, yamlAgentUuidRegex, agentUuidBaseYaml + uuid)) ||
                      written;
        }
    }
    if (!configuration.lmapControlDtoFile.empty()) {
        poco_debug_f1(logger, "writing agent uuid: %s to lmap control dto.", uuid);
        if (const auto text = readOrSkip(configuration.lmapControlDtoFile)) {
            written = rewriteControlDocument(configuration.lmapControlDtoFile, *text, uuid) || written;
        }
    }
    return written;
}

}  // namespace tervane::measurement_library
