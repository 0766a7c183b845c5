#pragma once

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace tervane::measurement_library {

// The service addresses the controller hands out with a registration. Only
// "collector_service" is used, and a control document's collector wins over it.
struct Urls {
    std::optional<std::string> controller_service;
    std::optional<std::string> controller_service_ipv4;
    std::optional<std::string> controller_service_ipv6;
    std::optional<std::string> collector_service;
    std::optional<std::string> map_service;
    std::optional<std::string> statistic_service;
    std::optional<std::string> result_service;
    std::optional<std::string> load_balancing_service;
    std::optional<std::string> website;
};

BOOST_DESCRIBE_STRUCT(Urls, (),
                      (controller_service, controller_service_ipv4, controller_service_ipv6, collector_service,
                       map_service, statistic_service, result_service, load_balancing_service, website))

class SettingsResponse {
public:
    SettingsResponse() = default;
    SettingsResponse(const SettingsResponse&) = default;
    SettingsResponse(SettingsResponse&&) = default;
    SettingsResponse& operator=(const SettingsResponse&) = default;
    SettingsResponse& operator=(SettingsResponse&&) = default;
    virtual ~SettingsResponse();

    Urls urls;
};

BOOST_DESCRIBE_STRUCT(SettingsResponse, (), (urls))

// The controller's answer to a registration: the agent identifier it knows
// the agent by (empty when the answer held none) and its settings.
class RegistrationResponse {
public:
    RegistrationResponse() = default;
    RegistrationResponse(const RegistrationResponse&) = default;
    RegistrationResponse(RegistrationResponse&&) = default;
    RegistrationResponse& operator=(const RegistrationResponse&) = default;
    RegistrationResponse& operator=(RegistrationResponse&&) = default;
    virtual ~RegistrationResponse();

    std::string agent_uuid;
    SettingsResponse settings;
};

BOOST_DESCRIBE_STRUCT(RegistrationResponse, (), (agent_uuid, settings))

}  // namespace tervane::measurement_library
