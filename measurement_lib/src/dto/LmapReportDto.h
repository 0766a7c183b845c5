#pragma once

// The LMAP report posted to the collector when a measurement has ended.
// Member names are the JSON keys; the JSON is in json/ReportJson.h.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dto/ApiRequestInfo.h"
#include "dto/GeoLocationDto.h"
#include "dto/JsonMorpher.h"
#include "dto/LmapOptionDto.h"
#include "dto/SubMeasurementResultDtos.h"
#include "service/InformationCallback.h"
#include "tasks/TaskResult.h"
#include "tasks/TransparentJsonResult.h"

namespace tervane::measurement_library {

// Every result that is neither the speed test's nor a program's, gathered in
// the order the results came in. The results stay owned by the executor.
class QoSMeasurementResult : public SubMeasurementResult {
public:
    static constexpr const char* deserializeType = "qos_result";

    QoSMeasurementResult();
    ~QoSMeasurementResult() override;

    std::vector<TaskResult*> results;
    // The older Java client's results in `results`, each with its result list
    // as checked JSON text; the list's elements are written in its place.
    std::map<const TaskResult*, std::string> olderClientLists;
};

class ProgramTaskMeasurementResult : public SubMeasurementResult {
public:
    static constexpr const char* deserializeType = "program_task_result";

    ProgramTaskMeasurementResult();
    ~ProgramTaskMeasurementResult() override;

    TaskResult* result = nullptr;  // owned by the executor
};

// One entry of the report's "result".
struct LmapResultDto {
    std::vector<LmapOptionDto> option;  // nothing fills it
    std::vector<std::string> tag;
    std::vector<std::unique_ptr<SubMeasurementResult>> results;
    std::unique_ptr<TransparentJsonResult> extra_data;
};

struct MeasurementResultNetworkPointInTimeDto {
    std::string time;
    int64_t network_type_id = 0;
};

// Run times, addresses and samples of the whole measurement; the executor fills it.
class TimeBasedResultDto {
public:
    TimeBasedResultDto() = default;
    TimeBasedResultDto(TimeBasedResultDto&&) = default;
    TimeBasedResultDto& operator=(TimeBasedResultDto&&) = default;

    std::string start_time;
    std::string end_time;
    uint64_t duration_ns = 0;
    std::vector<PointInTimeValue> cpu_usage;
    std::vector<PointInTimeValue> mem_usage;
    std::vector<MeasurementResultNetworkPointInTimeDto> network_points_in_time;
    std::optional<std::string> agent_public_ipv4;
    std::optional<std::string> agent_private_ipv4;
    std::optional<std::string> agent_public_ipv6;
    std::optional<std::string> agent_private_ipv6;
    std::optional<std::vector<GeoLocationDto>> geo_locations;
};

// Times are UTC in the form 2024-05-01T12:00:00 (no fraction, no zone);
// "local_time" is local time in the same form.
class LmapReportDto : public JsonMorpher {
public:
    // Starts with the three key pairs of the report's wire form.
    LmapReportDto();
    ~LmapReportDto() override;
    LmapReportDto(const LmapReportDto&) = delete;
    LmapReportDto& operator=(const LmapReportDto&) = delete;

    std::string date;
    std::string local_time;
    std::string agent_id;
    std::string group_id;
    std::string measurement_point;  // always empty
    std::vector<LmapResultDto> result;
    ApiRequestInfo additional_request_info;
    TimeBasedResultDto time_based_result;
};

}  // namespace tervane::measurement_library
