#pragma once

// How the REST wrappers hand a service's answer to the host: the whole body
// as a platform string, up to its first NUL byte; nil when no answer came
// or the body is not valid UTF-8; an empty body is an empty string.

#include <optional>
#include <string>

#include "platform_foundation/String.h"

namespace tervane::wrapper {

inline platform::foundation::String restResult(const std::optional<std::string>& body) {
    return body ? platform::foundation::String::stringWithUTF8String(body->c_str()) : platform::foundation::String();
}

}  // namespace tervane::wrapper
