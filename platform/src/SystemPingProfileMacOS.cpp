#include "PingProfile.h"

namespace tervane::platform {

const PingProfile& systemPingProfile() { return macOsPingProfile(); }

}  // namespace tervane::platform
