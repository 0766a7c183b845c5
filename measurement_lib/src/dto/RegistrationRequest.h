#pragma once

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "dto/BasicRequest.h"

namespace tervane::measurement_library {

// The payload of an agent registration ("measurement-agents"). A new request
// names its type and has accepted nothing yet.
class RegistrationRequest : public BasicRequest {
public:
    static constexpr const char* deserializeType =
        "tervane.varlo.shared.vorka.collector.api.v1.dto.agent.registration.RegistrationRequest";

    RegistrationRequest();
    RegistrationRequest(const RegistrationRequest&) = default;
    RegistrationRequest(RegistrationRequest&&) = default;
    RegistrationRequest& operator=(const RegistrationRequest&) = default;
    RegistrationRequest& operator=(RegistrationRequest&&) = default;
    ~RegistrationRequest() override;

    bool terms_and_conditions_accepted = false;
    uint16_t terms_and_conditions_accepted_version = 0;
    // Set by the SDK facade only; never written to JSON.
    std::optional<std::string> groupName;
};

BOOST_DESCRIBE_STRUCT(RegistrationRequest, (BasicRequest),
                      (terms_and_conditions_accepted, terms_and_conditions_accepted_version))

}  // namespace tervane::measurement_library
