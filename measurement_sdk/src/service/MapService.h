#pragma once

// The map of measurement results: the map's options (what can be shown and
// filtered) and the markers around a point. Neither request names an agent
// nor carries a client description.
//
// Each operation sends one request (10 s time-out) and returns the answer's
// body whatever its status; nothing when no answer came. Blocks its caller
// for the exchange; any thread, any number at once.

#include <Poco/Logger.h>

#include <map>
#include <optional>
#include <string>

namespace tervane::measurement_library {
class RequestService;
}

namespace tervane::measurement_sdk {

class MapService {
public:
    static const std::string getMapInfoResponsePath;      // "/tiles/info"
    static const std::string getMeasurementsRequestPath;  // "/tiles/markers"
    static constexpr unsigned long requestTimeoutMs = 10000;

    MapService();

    // GET; query "lang" when given.
    std::optional<std::string> getMapOptions(const std::string& url, std::optional<std::string> lang) const;

    // POST of a marker request for the point, zoom level and marker count,
    // with locale, filter and options where given; query "lang" when given.
    std::optional<std::string> getMarkers(const std::string& url, double latitude, double longitude, int zoom,
                                          int size, std::optional<std::string> locale,
                                          std::optional<std::map<std::string, std::string>> filter,
                                          std::optional<std::map<std::string, std::string>> options,
                                          std::optional<std::string> lang) const;

    Poco::Logger& getLogger() const;

private:
    measurement_library::RequestService* requestService;
};

}  // namespace tervane::measurement_sdk
