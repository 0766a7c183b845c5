#pragma once

#include <boost/describe/class.hpp>

#include <map>
#include <optional>
#include <string>

#include "dto/BasicRequest.h"

namespace tervane::measurement_library {

// The point of a marker request. Members left empty are not written.
class MapCoordinate : public BasicRequest {
public:
    static constexpr const char* deserializeType = "tervane.oxbel.shared.map.MapCoordinate";

    MapCoordinate();
    MapCoordinate(const MapCoordinate&) = default;
    MapCoordinate(MapCoordinate&&) = default;
    MapCoordinate& operator=(const MapCoordinate&) = default;
    MapCoordinate& operator=(MapCoordinate&&) = default;
    ~MapCoordinate() override;

    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<int> zoom;
    std::optional<int> size;
};

BOOST_DESCRIBE_STRUCT(MapCoordinate, (BasicRequest), (lat, lon, x, y, zoom, size))

// The body of POST .../tiles/markers: the point, and the caller's locale,
// filter and options where given (the maps in key order).
class MapMarkerRequest : public BasicRequest {
public:
    static constexpr const char* deserializeType = "tervane.oxbel.shared.map.MapMarkerRequest";

    MapMarkerRequest();
    MapMarkerRequest(const MapMarkerRequest&) = default;
    MapMarkerRequest(MapMarkerRequest&&) = default;
    MapMarkerRequest& operator=(const MapMarkerRequest&) = default;
    MapMarkerRequest& operator=(MapMarkerRequest&&) = default;
    ~MapMarkerRequest() override;

    std::optional<MapCoordinate> coords;
    std::optional<std::string> locale;
    std::optional<std::map<std::string, std::string>> filter;
    std::optional<std::map<std::string, std::string>> options;
};

BOOST_DESCRIBE_STRUCT(MapMarkerRequest, (BasicRequest), (coords, locale, filter, options))

}  // namespace tervane::measurement_library
