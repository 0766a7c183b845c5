#include "Runner/HostServices.h"

#include <memory>

namespace tervane::host {

wrapper::VylService& VYL_SERVICE() {
    // Never released: background work may still use it while the process ends.
    static const auto* const service = new std::shared_ptr<wrapper::VylService>(wrapper::VylService::create());
    return **service;
}

// Never released either, for the same reason.
wrapper::HistoryService& HISTORY_SERVICE() {
    static auto* const service = new wrapper::HistoryService();
    return *service;
}

wrapper::MapService& MAP_SERVICE() {
    static auto* const service = new wrapper::MapService();
    return *service;
}

wrapper::CertifiedMeasurementService& CERTIFIED_MEASUREMENT_SERVICE() {
    static auto* const service = new wrapper::CertifiedMeasurementService();
    return *service;
}

wrapper::NewsEntryService& NEWS_ENTRY_SERVICE() {
    static auto* const service = new wrapper::NewsEntryService();
    return *service;
}

}  // namespace tervane::host
