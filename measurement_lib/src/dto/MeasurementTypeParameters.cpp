#include "dto/MeasurementTypeParameters.h"

#include <utility>

namespace tervane::measurement_library {

MeasurementTypeParameters::MeasurementTypeParameters(std::string deserializeType)
    : deserialize_type(std::move(deserializeType)) {}

MeasurementTypeParameters::~MeasurementTypeParameters() = default;

SpeedMeasurementTypeParameters::SpeedMeasurementTypeParameters()
    : MeasurementTypeParameters(speedDeserializeType) {}

SpeedMeasurementTypeParameters::~SpeedMeasurementTypeParameters() = default;

QoSMeasurementTypeParameters::QoSMeasurementTypeParameters() : MeasurementTypeParameters(qosDeserializeType) {}

QoSMeasurementTypeParameters::~QoSMeasurementTypeParameters() = default;

ProgramTaskTypeParameters::ProgramTaskTypeParameters() : MeasurementTypeParameters(programDeserializeType) {}

ProgramTaskTypeParameters::~ProgramTaskTypeParameters() = default;

}  // namespace tervane::measurement_library
