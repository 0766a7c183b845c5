#pragma once

// The process-wide service objects of the host: each made once, on its first
// use from any thread, and kept until the process ends.

#include "wrapper/VylService.h"

namespace tervane::host {

wrapper::VylService& VYL_SERVICE();

}  // namespace tervane::host
