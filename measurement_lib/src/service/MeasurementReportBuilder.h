#pragma once

// Assembles the LMAP report of a finished run: the request-creation service's
// report of the results, completed with the run's tag and extra data and with
// its time-based result (span, CPU and memory series, network type, the
// agent's private and public addresses, the start location).

#include <Poco/DateTime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tasks/TransparentJsonResult.h"

namespace tervane::measurement_library {

class RunnerConfiguration;
class TaskResult;
struct LmapReportDto;
struct StartMeasurementParameters;
struct SysInfo;

// When the run took place, read twice at each end: as a UTC date-time for the
// texts and as system-clock microseconds for the duration and the series.
struct RunSpan {
    Poco::DateTime startTime;
    Poco::DateTime endTime;
    int64_t startMicros = 0;
    int64_t endMicros = 0;
};

// Runs on the measurement thread; asks the IP echo of the start parameters'
// controller, which can take up to about 10 s.
class MeasurementReportBuilder {
public:
    MeasurementReportBuilder(RunnerConfiguration& configuration,
                             std::shared_ptr<StartMeasurementParameters> startParameters);

    // The report of `results` (in the runner's order), or null when the
    // request-creation service gives none. `sysInfo` may be null. The report
    // names the configuration's agent identifier, even an empty one.
    std::unique_ptr<LmapReportDto> build(const std::vector<std::unique_ptr<TaskResult>>& results,
                                         const RunSpan& span, const SysInfo* sysInfo,
                                         const TransparentJsonResult& extraData) const;

    // UTC "%Y-%m-%dT%H:%M:%S", no fraction and no zone letter.
    static std::string formatDateTimeWithoutTimezone(Poco::DateTime time);

private:
    RunnerConfiguration& configuration;
    std::shared_ptr<StartMeasurementParameters> startParameters;
};

}  // namespace tervane::measurement_library
