#include "PingProfile.h"

namespace tervane::platform {

const PingProfile& systemPingProfile() { return iputilsPingProfile(); }

}  // namespace tervane::platform
