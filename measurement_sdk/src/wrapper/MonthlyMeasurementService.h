#pragma once

// The monthly measurement count as the host sees it. The host makes one for
// each call. Runs its request on the calling thread (about 10 s, plus the
// device commands of the client description) and returns the answer's body,
// or nil when no answer came.

#include <memory>

#include "platform_foundation/String.h"

namespace tervane::measurement_sdk {
class MonthlyMeasurementService;
}

namespace tervane::wrapper {

class MonthlyMeasurementService {
public:
    using String = platform::foundation::String;

    // The year or month the host passes when the user interface asked for none.
    static constexpr int notGiven = -1;

    MonthlyMeasurementService();  // init

    // postMeasurementCount:withAgentUuid:year:month:lang: — a year or month
    // of -1 is not sent; any other value is.
    String postMeasurementCount(const String& url, const String& agentUuid, int year, int month,
                                const String& lang) const;

private:
    std::shared_ptr<measurement_sdk::MonthlyMeasurementService> _wrappedMonthlyMeasurementService;
};

}  // namespace tervane::wrapper
