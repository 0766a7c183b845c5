#pragma once

// JSON of the IP echo's payload. Read it as the "data" of an
// ApiResponse<IpResponse> (json/EnvelopeJson.h); the definition needs
// helper/BoostJsonHelper.h.

#include <boost/json/fwd.hpp>

#include "dto/IpResponse.h"

namespace tervane::measurement_library {

// The value must be an object; an absent member stays empty, a member that
// is not a string throws.
IpResponse tag_invoke(boost::json::value_to_tag<IpResponse>, const boost::json::value& value);

}  // namespace tervane::measurement_library
