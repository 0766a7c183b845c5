#pragma once

// Conversions between platform dictionaries of strings and the library's
// string maps.

#include <map>
#include <optional>
#include <string>

#include "platform_foundation/Value.h"

namespace tervane::wrapper {

class PlatformUtil {
public:
    // +dictionaryToStdMap: — every entry whose value is a string; an entry of
    // another kind is left out and reported (platform_foundation/Diagnostics.h).
    static std::map<std::string, std::string> dictionaryToStdMap(const platform::foundation::Map& dictionary);

    // +nullableDictionaryToOptionalStdMap: — nil gives no map; any dictionary,
    // an empty one too, a map.
    static std::optional<std::map<std::string, std::string>> nullableDictionaryToOptionalStdMap(
        const std::optional<platform::foundation::Map>& dictionary);

    // The way back: a dictionary of strings in the map's key order.
    static platform::foundation::Map stdMapToDictionary(const std::map<std::string, std::string>& map);
};

}  // namespace tervane::wrapper
