#include "Runner/HostServices.h"

#include <memory>

namespace tervane::host {

wrapper::VylService& VYL_SERVICE() {
    // Never released: background work may still use it while the process ends.
    static const auto* const service = new std::shared_ptr<wrapper::VylService>(wrapper::VylService::create());
    return **service;
}

}  // namespace tervane::host
