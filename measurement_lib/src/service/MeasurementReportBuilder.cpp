#include "service/MeasurementReportBuilder.h"

#include <Poco/DateTimeFormatter.h>

#include <utility>

#include "RunnerConfiguration.h"
#include "StartMeasurementParameters.h"
#include "dto/LmapReportDto.h"
#include "helper/MacOSSystemHelper.h"
#include "helper/NetworkHelper.h"
#include "service/IpEchoService.h"
#include "service/RequestCreationService.h"
#include "service/SysInfoCollector.h"
#include "tasks/TaskResult.h"

namespace tervane::measurement_library {

MeasurementReportBuilder::MeasurementReportBuilder(RunnerConfiguration& configuration,
                                                   std::shared_ptr<StartMeasurementParameters> startParameters)
    : configuration(configuration), startParameters(std::move(startParameters)) {}

std::unique_ptr<LmapReportDto> MeasurementReportBuilder::build(const std::vector<std::unique_ptr<TaskResult>>& results,
                                                               const RunSpan& span, const SysInfo* sysInfo,
                                                               const TransparentJsonResult& extraData) const {
    std::vector<TaskResult*> resultPointers;
    for (const auto& result : results) resultPointers.push_back(result.get());
    // The run's identifier, present even when empty: the report always names its agent.
    const RequestIdentity identity{configuration.agentUuid, std::nullopt};
    auto report = RequestCreationService::get().createLmapReportDto(resultPointers, configuration, identity);
    if (!report) {
        return nullptr;
    }
    for (auto& entry : report->result) {
        if (!configuration.resultTag.empty()) entry.tag = {configuration.resultTag};
        if (!extraData.result.empty()) entry.extra_data = std::make_unique<TransparentJsonResult>(extraData);
    }

    report->time_based_result = TimeBasedResultDto();
    auto& timeBased = report->time_based_result;
    timeBased.start_time = formatDateTimeWithoutTimezone(span.startTime);
    timeBased.end_time = formatDateTimeWithoutTimezone(span.endTime);
    timeBased.duration_ns = static_cast<uint64_t>(span.endMicros - span.startMicros) * 1000;
    // The sampler stamps its values with wall-clock nanoseconds; the report
    // wants them relative to the start of the run.
    const int64_t startNs = span.startMicros * 1000;
    if (sysInfo) {
        for (auto value : sysInfo->cpuUsage) {
            value.relative_time_ns -= startNs;
            timeBased.cpu_usage.push_back(value);
        }
        for (auto value : sysInfo->ramUsage) {
            value.relative_time_ns -= startNs;
            timeBased.mem_usage.push_back(value);
        }
    }
    timeBased.network_points_in_time.push_back(
        {timeBased.start_time, static_cast<int32_t>(MacOSSystemHelper::getCurrentNetworkType())});
    timeBased.agent_private_ipv4 = NetworkHelper::getLocalIpv4Address();
    timeBased.agent_private_ipv6 = NetworkHelper::getLocalIpv6Address();
    if (startParameters && !startParameters->controllerUrl.empty()) {
        const std::string publicIp = IpEchoService::getPublicIpAddress(startParameters->controllerUrl).value_or("");
        if (publicIp.find('.') != std::string::npos) {
            timeBased.agent_public_ipv4 = publicIp;
        } else if (publicIp.find(':') != std::string::npos) {
            timeBased.agent_public_ipv6 = publicIp;
        }
    }
    if (startParameters && startParameters->initialGeoLocation) {
        timeBased.geo_locations = std::vector<GeoLocationDto>{*startParameters->initialGeoLocation};
    }
    return report;
}

std::string MeasurementReportBuilder::formatDateTimeWithoutTimezone(Poco::DateTime time) {
    return Poco::DateTimeFormatter::format(time, "%Y-%m-%dT%H:%M:%S");
}

}  // namespace tervane::measurement_library
