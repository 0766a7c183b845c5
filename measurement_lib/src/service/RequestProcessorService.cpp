#include "service/RequestProcessorService.h"

#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "helper/BoostJsonHelper.h"

namespace tervane::measurement_library {

namespace {

using Renames = std::unordered_map<std::string_view, std::string_view>;

void collectMemberNames(const boost::json::value& value, std::unordered_set<std::string_view>& names) {
    if (const boost::json::object* object = value.if_object()) {
        for (const boost::json::key_value_pair& member : *object) {
            names.insert(member.key());
            collectMemberNames(member.value(), names);
        }
    } else if (const boost::json::array* array = value.if_array()) {
        for (const boost::json::value& element : *array) {
            collectMemberNames(element, names);
        }
    }
}

// From one form to the other; with two pairs for one key, the first in set order counts.
Renames renamesOneWay(const RequestProcessorService::KeyTranslations& keyTranslations, bool toWire) {
    Renames renames;
    for (const auto& [internal, wire] : keyTranslations) {
        const std::string& from = toWire ? internal : wire;
        if (!from.empty()) {
            renames.emplace(from, toWire ? wire : internal);
        }
    }
    return renames;
}

// The renames of one call, or none when no listed key is a member name.
std::optional<Renames> renamesFor(const RequestProcessorService::KeyTranslations& keyTranslations,
                                  const boost::json::value& document) {
    std::unordered_set<std::string_view> names;
    collectMemberNames(document, names);
    std::optional<bool> forward;
    for (const auto& [internal, wire] : keyTranslations) {
        if (!internal.empty() && names.count(internal) != 0) {
            forward = true;
            break;
        }
        if (!wire.empty() && names.count(wire) != 0) {
            forward = false;
            break;
        }
    }
    if (!forward) {
        return std::nullopt;
    }
    return renamesOneWay(keyTranslations, *forward);
}

bool renameMembers(boost::json::value& value, const Renames& renames) {
    bool renamed = false;
    if (boost::json::array* array = value.if_array()) {
        for (boost::json::value& element : *array) {
            renamed = renameMembers(element, renames) || renamed;
        }
        return renamed;
    }
    boost::json::object* object = value.if_object();
    if (object == nullptr) {
        return false;
    }
    bool renamesHere = false;
    for (boost::json::key_value_pair& member : *object) {
        renamed = renameMembers(member.value(), renames) || renamed;
        renamesHere = renamesHere || renames.count(member.key()) != 0;
    }
    if (!renamesHere) {
        return renamed;
    }
    // Objects cannot rename a member in place; rebuild this one in its order.
    boost::json::object rebuilt(object->storage());
    rebuilt.reserve(object->size());
    for (boost::json::key_value_pair& member : *object) {
        const auto rename = renames.find(member.key());
        boost::json::string_view name = member.key();
        if (rename != renames.end()) {
            name = rename->second;
        }
        rebuilt[name] = std::move(member.value());
    }
    *object = std::move(rebuilt);
    return true;
}

}  // namespace

RequestProcessorService& RequestProcessorService::get() {
    static RequestProcessorService service;
    return service;
}

bool RequestProcessorService::translateValue(const KeyTranslations& keyTranslations,
                                             boost::json::value& document) const {
    const std::optional<Renames> renames = renamesFor(keyTranslations, document);
    return renames && renameMembers(document, *renames);
}

bool RequestProcessorService::toInternalForm(const KeyTranslations& keyTranslations,
                                             boost::json::value& document) const {
    return renameMembers(document, renamesOneWay(keyTranslations, false));
}

void RequestProcessorService::translateString(KeyTranslations keyTranslations, std::string& text) const {
    try {
        boost::json::value document = BoostJsonHelper::parse(text);
        if (translateValue(keyTranslations, document)) {
            text = BoostJsonHelper::serialize(document);
        }
    } catch (const std::exception&) {
        // Not JSON (or no memory to rewrite it): the text stays as it was,
        // and the reader that comes next reports it.
    }
}

}  // namespace tervane::measurement_library
