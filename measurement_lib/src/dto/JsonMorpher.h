#pragma once

#include <set>
#include <string>
#include <utility>

namespace tervane::measurement_library {

// Base of the LMAP documents. The controller and the collector spell a fixed
// set of LMAP members in kebab-case, while the documents' readers and writers
// use the members' own names; each document carries the pairs that map one
// form onto the other (see RequestProcessorService).
class JsonMorpher {
public:
    // (internal key, wire key); ordered by internal key, then by wire key.
    using KeyTranslations = std::set<std::pair<std::string, std::string>>;

    JsonMorpher() = default;
    JsonMorpher(const JsonMorpher&) = default;
    JsonMorpher& operator=(const JsonMorpher&) = default;
    virtual ~JsonMorpher();

    KeyTranslations keyTranslations;
};

}  // namespace tervane::measurement_library
