#include "dto/JsonMorpher.h"

namespace tervane::measurement_library {

JsonMorpher::~JsonMorpher() = default;

}  // namespace tervane::measurement_library
