#pragma once

// The process-wide service objects of the host: each made once, on its first
// use from any thread, and kept until the process ends.

#include "wrapper/CertifiedMeasurementService.h"
#include "wrapper/HistoryService.h"
#include "wrapper/MapService.h"
#include "wrapper/NewsEntryService.h"
#include "wrapper/VylService.h"

namespace tervane::host {

wrapper::VylService& VYL_SERVICE();
// The wrappers of the request channels (the monthly channel makes one per call instead).
wrapper::HistoryService& HISTORY_SERVICE();
wrapper::MapService& MAP_SERVICE();
wrapper::CertifiedMeasurementService& CERTIFIED_MEASUREMENT_SERVICE();
wrapper::NewsEntryService& NEWS_ENTRY_SERVICE();

}  // namespace tervane::host
