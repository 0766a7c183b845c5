#pragma once

// JSON writers of the LMAP report. Keys are written in the order the
// collector reads them; optional members are left out when empty. The
// definitions need helper/BoostJsonHelper.h; this header does not.

#include <boost/json/fwd.hpp>

#include <string>

#include "dto/LmapReportDto.h"

namespace tervane::measurement_library {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapReportDto& report);
// "option", "extra_data" (the parsed extra data, or null), "tag", "results".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapResultDto& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const QoSMeasurementResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const ProgramTaskMeasurementResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const TimeBasedResultDto& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const MeasurementResultNetworkPointInTimeDto& point);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const PointInTimeValue& point);

// A sub-result by its type text (without regard to case): "speed_result",
// "qos_result" or "program_task_result". Null for a null pointer, another
// text, or an object that is not of the class its text names.
void writeSubMeasurementResult(boost::json::value& value, const SubMeasurementResult* result);

// The older Java client hands over the raw text of its result list. The list
// is the text between its first "[" and its last "]" (the whole text when it
// has neither); returned as compact JSON of the list, throws std::exception
// when that is no JSON list, since pasting it in would break the report.
std::string olderClientList(const std::string& rawResult);

}  // namespace tervane::measurement_library
