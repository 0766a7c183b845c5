#pragma once

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace tervane::measurement_library {

// The description of the client that goes with every request to the
// controller ("request_info"), and inside the LMAP documents as
// "additional_request_info". Member names are the JSON keys.
struct ApiRequestInfo {
    std::optional<std::string> agent_type;
    std::optional<std::string> agent_uuid;
    std::optional<std::string> language;
    std::optional<std::string> timezone;
    std::optional<std::string> os_name;
    std::optional<std::string> os_version;
    std::optional<std::string> os_platform;
    std::optional<std::string> api_level;
    std::optional<std::string> model;
    std::optional<std::string> code_name;
    std::optional<std::string> app_version_name;
    std::optional<int> app_version_code;
    std::optional<std::string> app_git_revision;
    std::optional<std::string> boardid;
    std::optional<std::string> hostname;
    std::optional<std::string> image_build_timestamp;
    std::optional<std::string> certified_measurement_uuid;
    bool anonymous_mode = false;
};

// In the order of the keys on the wire, which is not the declaration order.
BOOST_DESCRIBE_STRUCT(ApiRequestInfo, (),
                      (agent_uuid, language, timezone, os_name, os_version, os_platform, api_level, code_name, model,
                       app_version_name, app_version_code, app_git_revision, boardid, hostname,
                       image_build_timestamp, agent_type, certified_measurement_uuid, anonymous_mode))

}  // namespace tervane::measurement_library
