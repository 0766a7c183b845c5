#pragma once

namespace tervane::measurement_library {

// The body type of a request that sends no body: no JSON is printed for it,
// and the request goes out without "Content-Type" and "Content-Length".
struct NoRequestBody {};

}  // namespace tervane::measurement_library
