#include "service/ApiDataParser.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

#include "helper/ProbeHelper.h"
#include "service/RequestCreationService.h"
#include "service/SystemInformationService.h"

namespace tervane::measurement_sdk {

using measurement_library::ApiRequestInfo;
using measurement_library::ProbeHelper;
using measurement_library::SystemInformationService;

namespace {

constexpr const char* agentType = "DESKTOP";
constexpr const char* defaultLanguage = "en_US";
constexpr const char* defaultTimezone = "UTC";
constexpr const char* platformName = "macOS";
constexpr const char* apiLevel = "v1";

// Deepest nesting of arrays and objects in the text, brackets inside strings
// not counted; stops counting once `limit` is passed.
std::size_t nestingDepth(const std::string& text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::optional<std::string> memberText(const std::string& body, const char* name) {
    if (nestingDepth(body, ApiDataParser::maxNestingDepth) > ApiDataParser::maxNestingDepth) {
        return std::nullopt;
    }
    try {
        const nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false,
                                                              /*ignore_comments=*/false);
        if (!document.is_object()) {
            return std::nullopt;
        }
        const auto member = document.find(name);
        if (member == document.end()) {
            return std::nullopt;
        }
        std::string text = member->dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
        if (text.empty() || text == "null") {
            return std::nullopt;
        }
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void ApiDataParser::fillAdditionalRequestInfoParams(ApiRequestInfo& info, std::string agentUuid,
                                                    std::optional<std::string> language) {
    const SystemInformationService::ApplicationInformation application =
        SystemInformationService::applicationInformation();
    info.agent_type = agentType;
    info.agent_uuid = std::move(agentUuid);
    info.language = language ? std::move(*language) : std::string(defaultLanguage);
    info.timezone = application.timezone.empty() ? std::string(defaultTimezone) : application.timezone;
    info.os_name = ProbeHelper::getOsName();
    info.os_version = ProbeHelper::getOsVersion();
    info.os_platform = platformName;
    info.api_level = apiLevel;
    info.model = ProbeHelper::getModel();
    info.code_name = ProbeHelper::getCodeName();
    info.hostname = ProbeHelper::getHostname();
    measurement_library::RequestCreationService::fillApplicationVersion(info, application);
}

std::optional<std::string> ApiDataParser::getData(const std::string& body) { return memberText(body, "data"); }

std::optional<std::string> ApiDataParser::getErrors(const std::string& body) { return memberText(body, "errors"); }

}  // namespace tervane::measurement_sdk
