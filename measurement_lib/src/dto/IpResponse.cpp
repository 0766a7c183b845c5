#include "dto/IpResponse.h"

namespace tervane::measurement_library {

IpResponse::~IpResponse() = default;

}  // namespace tervane::measurement_library
