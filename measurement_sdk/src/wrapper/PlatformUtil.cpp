#include "wrapper/PlatformUtil.h"

#include "platform_foundation/Diagnostics.h"

namespace tervane::wrapper {

namespace foundation = platform::foundation;

std::map<std::string, std::string> PlatformUtil::dictionaryToStdMap(const foundation::Map& dictionary) {
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : dictionary) {
        if (const std::string* text = value.string()) {
            map[key] = *text;
        } else {
            foundation::reportProblem("dictionaryToStdMap: value of \"" + key + "\" is a " +
                                      std::string(foundation::kindName(value.kind())) + ", not a string; left out");
        }
    }
    return map;
}

std::optional<std::map<std::string, std::string>> PlatformUtil::nullableDictionaryToOptionalStdMap(
    const std::optional<foundation::Map>& dictionary) {
    if (!dictionary) {
        return std::nullopt;
    }
    return dictionaryToStdMap(*dictionary);
}

foundation::Map PlatformUtil::stdMapToDictionary(const std::map<std::string, std::string>& map) {
    foundation::Map dictionary;
    for (const auto& [key, value] : map) {
        dictionary.set(key, foundation::Value(value));
    }
    return dictionary;
}

}  // namespace tervane::wrapper
