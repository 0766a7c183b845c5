#pragma once

// The map service as the host sees it: the map's options and the markers
// around a point. Each method runs its request on the calling thread (about
// 10 s at most) and returns the answer's body, or nil when no answer came.
// Any thread, any number at once.

#include <memory>
#include <optional>

#include "platform_foundation/String.h"
#include "platform_foundation/Value.h"

namespace tervane::measurement_sdk {
class MapService;
}

namespace tervane::wrapper {

class MapService {
public:
    using String = platform::foundation::String;
    using Dictionary = std::optional<platform::foundation::Map>;  // nil: no value

    MapService();  // init

    // getMapOptions:lang:
    String getMapOptions(const String& url, const String& lang) const;
    // getMarkers:withLatitude:withLongitude:zoom:size:locale:mapFilter:options:lang:
    // The dictionaries by PlatformUtil's conversion (their string entries).
    String getMarkers(const String& url, double latitude, double longitude, int zoom, int size, const String& locale,
                      const Dictionary& mapFilter, const Dictionary& options, const String& lang) const;

private:
    std::shared_ptr<measurement_sdk::MapService> _wrappedMapService;
};

}  // namespace tervane::wrapper
