#include "service/MapService.h"

#include "json/FacadeRequestJson.h"
#include "service/RestCall.h"

namespace tervane::measurement_sdk {

using measurement_library::MapCoordinate;
using measurement_library::MapMarkerRequest;
using measurement_library::NoRequestBody;
using measurement_library::RequestService;

const std::string MapService::getMapInfoResponsePath = "/tiles/info";
const std::string MapService::getMeasurementsRequestPath = "/tiles/markers";

MapService::MapService() : requestService(&RequestService::get()) {}

Poco::Logger& MapService::getLogger() const { return Poco::Logger::get("MapService"); }

std::optional<std::string> MapService::getMapOptions(const std::string& url, std::optional<std::string> lang) const {
    rest::Query query;
    rest::put(query, "lang", lang);
    return rest::send(*requestService, url + getMapInfoResponsePath, "GET", NoRequestBody{}, query,
                      requestTimeoutMs);
}

std::optional<std::string> MapService::getMarkers(const std::string& url, double latitude, double longitude,
                                                  int zoom, int size, std::optional<std::string> locale,
                                                  std::optional<std::map<std::string, std::string>> filter,
                                                  std::optional<std::map<std::string, std::string>> options,
                                                  std::optional<std::string> lang) const {
    MapMarkerRequest request;
    MapCoordinate coordinate;
    coordinate.lat = latitude;
    coordinate.lon = longitude;
    coordinate.zoom = zoom;
    coordinate.size = size;
    request.coords = std::move(coordinate);
    request.locale = std::move(locale);
    request.filter = std::move(filter);
    request.options = std::move(options);
    rest::Query query;
    rest::put(query, "lang", lang);
    return rest::send(*requestService, url + getMeasurementsRequestPath, "POST", request, query, requestTimeoutMs);
}

}  // namespace tervane::measurement_sdk
