#pragma once

#include <boost/describe/class.hpp>

#include <memory>
#include <string>

#include "dto/MeasurementTypeParameters.h"

namespace tervane::measurement_library {

// One option of an LMAP task or action. Options travel in both LMAP
// documents; their parameters are read, never written (always null).
struct LmapOptionDto {
    std::string name;
    std::string value;
    std::unique_ptr<MeasurementTypeParameters> measurement_parameters;
};

BOOST_DESCRIBE_STRUCT(LmapOptionDto, (), (name, value, measurement_parameters))

}  // namespace tervane::measurement_library
