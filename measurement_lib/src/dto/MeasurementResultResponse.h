#pragma once

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace tervane::measurement_library {

// The collector's answer to a report: where it stored the measurement.
class MeasurementResultResponse {
public:
    MeasurementResultResponse() = default;
    MeasurementResultResponse(const MeasurementResultResponse&) = default;
    MeasurementResultResponse(MeasurementResultResponse&&) = default;
    MeasurementResultResponse& operator=(const MeasurementResultResponse&) = default;
    MeasurementResultResponse& operator=(MeasurementResultResponse&&) = default;
    virtual ~MeasurementResultResponse();

    std::string uuid;
    std::string open_data_uuid;
    // Present for a certified measurement only.
    std::optional<std::string> certified_measurement_uuid;
};

BOOST_DESCRIBE_STRUCT(MeasurementResultResponse, (), (uuid, open_data_uuid, certified_measurement_uuid))

}  // namespace tervane::measurement_library
