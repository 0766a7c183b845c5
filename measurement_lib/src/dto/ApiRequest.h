#pragma once

#include "dto/ApiRequestInfo.h"

namespace tervane::measurement_library {

// The controller's request envelope: the payload under "data", the client's
// description under "request_info". T derives from BasicRequest.
template <class T>
struct ApiRequest {
    T data;
    ApiRequestInfo request_info;
};

}  // namespace tervane::measurement_library
