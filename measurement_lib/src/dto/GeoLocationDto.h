#pragma once

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tervane::measurement_library {

// A location fix; member names are the JSON keys.
struct GeoLocationDto {
    std::optional<std::string> time;
    std::optional<uint64_t> relative_time_ns;
    std::optional<std::string> provider;
    std::optional<double> accuracy;
    std::optional<double> altitude;
    std::optional<double> heading;
    std::optional<double> speed;
    std::optional<double> latitude;
    std::optional<double> longitude;
};

BOOST_DESCRIBE_STRUCT(GeoLocationDto, (),
                      (time, relative_time_ns, provider, accuracy, altitude, heading, speed, latitude, longitude))

}  // namespace tervane::measurement_library
