#pragma once

// JSON of the agent registration and of the controller's answer to it.
// Includes helper/BoostJsonHelper.h: for .cpp files only.

#include "dto/RegistrationRequest.h"
#include "dto/RegistrationResponse.h"
#include "json/EnvelopeJson.h"

namespace tervane::measurement_library {

// "deserialize_type", "terms_and_conditions_accepted",
// "terms_and_conditions_accepted_version"; the group name never travels.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const RegistrationRequest& request);
RegistrationRequest tag_invoke(boost::json::value_to_tag<RegistrationRequest>, const boost::json::value& value);

// The value must be an object. "agent_uuid" must be a string when present;
// "settings" and its "urls" must be objects when present; an address that is
// null or no string reads as absent.
RegistrationResponse tag_invoke(boost::json::value_to_tag<RegistrationResponse>, const boost::json::value& value);
SettingsResponse tag_invoke(boost::json::value_to_tag<SettingsResponse>, const boost::json::value& value);
Urls tag_invoke(boost::json::value_to_tag<Urls>, const boost::json::value& value);

}  // namespace tervane::measurement_library
