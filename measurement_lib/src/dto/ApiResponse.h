#pragma once

namespace tervane::measurement_library {

// The controller's answer envelope. Only "data" is read; every other key of
// the answer ("errors" included) is ignored. Read only, never written.
template <class T>
struct ApiResponse {
    T data;
};

}  // namespace tervane::measurement_library
