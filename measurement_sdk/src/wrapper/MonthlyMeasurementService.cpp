#include "wrapper/MonthlyMeasurementService.h"

#include <optional>

#include "service/MonthlyMeasurementService.h"
#include "wrapper/RestResult.h"

namespace tervane::wrapper {

using platform::foundation::String;

namespace {

std::optional<int> given(int value) {
    return value == MonthlyMeasurementService::notGiven ? std::nullopt : std::optional<int>(value);
}

}  // namespace

MonthlyMeasurementService::MonthlyMeasurementService()
    : _wrappedMonthlyMeasurementService(std::make_shared<measurement_sdk::MonthlyMeasurementService>()) {}

String MonthlyMeasurementService::postMeasurementCount(const String& url, const String& agentUuid, int year,
                                                       int month, const String& lang) const {
    return restResult(_wrappedMonthlyMeasurementService->postMeasurementCount(url.str(), agentUuid.str(), given(year),
                                                                              given(month), lang.optional()));
}

}  // namespace tervane::wrapper
