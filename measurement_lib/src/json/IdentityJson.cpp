#include "json/IdentityJson.h"

namespace tervane::measurement_library {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const RegistrationRequest& request) {
    writeDescribed(value, request);
}

RegistrationRequest tag_invoke(boost::json::value_to_tag<RegistrationRequest>, const boost::json::value& value) {
    return readDescribed<RegistrationRequest>(value);
}

RegistrationResponse tag_invoke(boost::json::value_to_tag<RegistrationResponse>, const boost::json::value& value) {
    return readDescribed<RegistrationResponse>(value);
}

SettingsResponse tag_invoke(boost::json::value_to_tag<SettingsResponse>, const boost::json::value& value) {
    return readDescribed<SettingsResponse>(value);
}

Urls tag_invoke(boost::json::value_to_tag<Urls>, const boost::json::value& value) {
    return readDescribed<Urls>(value);
}

}  // namespace tervane::measurement_library
