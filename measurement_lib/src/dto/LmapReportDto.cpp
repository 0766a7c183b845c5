#include "dto/LmapReportDto.h"

namespace tervane::measurement_library {

QoSMeasurementResult::QoSMeasurementResult() : SubMeasurementResult(deserializeType) {}

QoSMeasurementResult::~QoSMeasurementResult() = default;

ProgramTaskMeasurementResult::ProgramTaskMeasurementResult() : SubMeasurementResult(deserializeType) {}

ProgramTaskMeasurementResult::~ProgramTaskMeasurementResult() = default;

LmapReportDto::LmapReportDto() {
    keyTranslations = {{"agent_id", "agent-id"}, {"group_id", "group-id"}, {"measurement_point", "measurement-point"}};
}

LmapReportDto::~LmapReportDto() = default;

}  // namespace tervane::measurement_library
