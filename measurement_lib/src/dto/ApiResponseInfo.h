#pragma once

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace tervane::measurement_library {

// The controller's description of the agent's provider, carried by the LMAP
// control document as "additional_response_info".
struct ApiResponseInfo {
    std::optional<std::string> provider_short_name;
    std::optional<std::string> provider_name;
    std::optional<std::string> public_ip_as_name;
    std::optional<std::string> provider_country;
    std::optional<std::string> public_ip;
};

BOOST_DESCRIBE_STRUCT(ApiResponseInfo, (),
                      (provider_short_name, provider_name, public_ip_as_name, provider_country, public_ip))

}  // namespace tervane::measurement_library
