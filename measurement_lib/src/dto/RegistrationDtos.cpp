#include "dto/RegistrationRequest.h"
#include "dto/RegistrationResponse.h"

namespace tervane::measurement_library {

RegistrationRequest::RegistrationRequest() : BasicRequest(deserializeType) {}

RegistrationRequest::~RegistrationRequest() = default;

SettingsResponse::~SettingsResponse() = default;

RegistrationResponse::~RegistrationResponse() = default;

}  // namespace tervane::measurement_library
