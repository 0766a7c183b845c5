#pragma once

// How many measurements an agent has made per month, asked of the controller
// with a request envelope (the client description filled anew, device facts
// included, on every call).
//
// One request (10 s time-out, plus the device commands of the description);
// the answer's body whatever its status; nothing when no answer came or the
// agent identifier is not UUID text (then nothing is sent). Any thread.

#include <Poco/Logger.h>

#include <optional>
#include <string>

namespace tervane::measurement_library {
class RequestService;
}

namespace tervane::measurement_sdk {

class MonthlyMeasurementService {
public:
    static const std::string postMeasurementCountPath;  // "/measurement-agents/{agentUuid}/measurement-count"
    static constexpr unsigned long requestTimeoutMs = 10000;

    MonthlyMeasurementService();

    // POST; the payload carries "year" and "month" each when given; query
    // "lang" when given (also the description's language).
    std::optional<std::string> postMeasurementCount(const std::string& url, const std::string& agentUuid,
                                                    std::optional<int> year, std::optional<int> month,
                                                    std::optional<std::string> lang) const;

    Poco::Logger& getLogger() const;

private:
    measurement_library::RequestService* requestService;
};

}  // namespace tervane::measurement_sdk
