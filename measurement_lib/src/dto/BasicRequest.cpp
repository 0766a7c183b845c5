#include "dto/BasicRequest.h"

#include <utility>

namespace tervane::measurement_library {

BasicRequest::BasicRequest(std::string deserializeType) : deserialize_type(std::move(deserializeType)) {}

BasicRequest::~BasicRequest() = default;

}  // namespace tervane::measurement_library
