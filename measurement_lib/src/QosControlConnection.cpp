#include "QosControlConnection.h"

namespace tervane::measurement_library {

QosControlConnection::~QosControlConnection() = default;

}  // namespace tervane::measurement_library
