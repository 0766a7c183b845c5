#include "wrapper/MapService.h"

#include "service/MapService.h"
#include "wrapper/PlatformUtil.h"
#include "wrapper/RestResult.h"

namespace tervane::wrapper {

using platform::foundation::String;

MapService::MapService() : _wrappedMapService(std::make_shared<measurement_sdk::MapService>()) {}

String MapService::getMapOptions(const String& url, const String& lang) const {
    return restResult(_wrappedMapService->getMapOptions(url.str(), lang.optional()));
}

String MapService::getMarkers(const String& url, double latitude, double longitude, int zoom, int size,
                              const String& locale, const Dictionary& mapFilter, const Dictionary& options,
                              const String& lang) const {
    return restResult(_wrappedMapService->getMarkers(url.str(), latitude, longitude, zoom, size, locale.optional(),
                                                     PlatformUtil::nullableDictionaryToOptionalStdMap(mapFilter),
                                                     PlatformUtil::nullableDictionaryToOptionalStdMap(options),
                                                     lang.optional()));
}

}  // namespace tervane::wrapper
