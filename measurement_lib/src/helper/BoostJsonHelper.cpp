#include "helper/BoostJsonHelper.h"

#include "platform_text/Utf8.h"

#include <boost/system/system_error.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace tervane::measurement_library {

namespace json_detail {

void throwConversionError(boost::json::error error) {
    throw boost::system::system_error(boost::json::make_error_code(error));
}

}  // namespace json_detail

namespace {

bool holdsInvalidUtf8(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string:
            return !platform::text::isValidUtf8(value.get_string());
        case boost::json::kind::array:
            for (const boost::json::value& element : value.get_array()) {
                if (holdsInvalidUtf8(element)) {
                    return true;
                }
            }
            return false;
        case boost::json::kind::object:
            for (const boost::json::key_value_pair& member : value.get_object()) {
                if (!platform::text::isValidUtf8(member.key()) || holdsInvalidUtf8(member.value())) {
                    return true;
                }
            }
            return false;
        default:
            return false;
    }
}

boost::json::value withValidUtf8(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string:
            return boost::json::string(platform::text::withReplacementCharacters(value.get_string()));
        case boost::json::kind::array: {
            boost::json::array array;
            array.reserve(value.get_array().size());
            for (const boost::json::value& element : value.get_array()) {
                array.push_back(withValidUtf8(element));
            }
            return array;
        }
        case boost::json::kind::object: {
            // Keys in their order; two keys that become one keep the first value.
            boost::json::object object;
            for (const boost::json::key_value_pair& member : value.get_object()) {
                object.emplace(platform::text::withReplacementCharacters(member.key()), withValidUtf8(member.value()));
            }
            return object;
        }
        default:
            return value;
    }
}

template <class T>
std::optional<T> unsignedOf(const boost::json::value& value) {
    constexpr uint64_t max = std::numeric_limits<T>::max();
    if (const auto* u = value.if_uint64()) {
        return *u <= max ? std::optional<T>(static_cast<T>(*u)) : std::nullopt;
    }
    if (const auto* i = value.if_int64()) {
        return *i >= 0 && static_cast<uint64_t>(*i) <= max ? std::optional<T>(static_cast<T>(*i)) : std::nullopt;
    }
    if (const auto* d = value.if_double()) {
        // 2^digits, the first value past the range, is exact as a double; comparing
        // with max converted to double would let 2^64 through to an undefined cast.
        const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
        if (*d >= 0 && *d < limit && std::trunc(*d) == *d) {
            return static_cast<T>(*d);
        }
    }
    return std::nullopt;
}

template <class T>
void extractUnsigned(const boost::json::object& object, const char* key, std::optional<T>& target) {
    const boost::json::value* member = object.if_contains(key);
    target = member != nullptr ? unsignedOf<T>(*member) : std::nullopt;
}

}  // namespace

void extract(const boost::json::object& object, const char* key, std::optional<uint64_t>& target) {
    extractUnsigned(object, key, target);
}

void extract(const boost::json::object& object, const char* key, std::optional<uint32_t>& target) {
    extractUnsigned(object, key, target);
}

void extract(const boost::json::object& object, const char* key, std::optional<uint16_t>& target) {
    extractUnsigned(object, key, target);
}

void extract(const boost::json::object& object, const char* key, std::optional<float>& target) {
    target.reset();
    const boost::json::value* member = object.if_contains(key);
    if (member == nullptr || !member->is_number()) return;
    const double number = member->to_number<double>();
    constexpr double largest = std::numeric_limits<float>::max();
    if (number > largest) {
        target = std::numeric_limits<float>::infinity();
    } else if (number < -largest) {
        target = -std::numeric_limits<float>::infinity();
    } else {
        target = static_cast<float>(number);
    }
}

namespace {

bool holdsNonFiniteNumber(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::double_:
            return !std::isfinite(value.get_double());
        case boost::json::kind::array:
            for (const boost::json::value& element : value.get_array()) {
                if (holdsNonFiniteNumber(element)) {
                    return true;
                }
            }
            return false;
        case boost::json::kind::object:
            for (const boost::json::key_value_pair& member : value.get_object()) {
                if (holdsNonFiniteNumber(member.value())) {
                    return true;
                }
            }
            return false;
        default:
            return false;
    }
}

// The serialiser's text for everything but the numbers it would spoil.
void appendValidJson(const boost::json::value& value, std::string& text) {
    switch (value.kind()) {
        case boost::json::kind::double_: {
            const double number = value.get_double();
            if (std::isnan(number)) {
                text += "null";
            } else if (std::isinf(number)) {
                text += number > 0 ? "1e99999" : "-1e99999";
            } else {
                text += boost::json::serialize(value);
            }
            return;
        }
        case boost::json::kind::array: {
            text += '[';
            bool first = true;
            for (const boost::json::value& element : value.get_array()) {
                if (!first) {
                    text += ',';
                }
                first = false;
                appendValidJson(element, text);
            }
            text += ']';
            return;
        }
        case boost::json::kind::object: {
            text += '{';
            bool first = true;
            for (const boost::json::key_value_pair& member : value.get_object()) {
                if (!first) {
                    text += ',';
                }
                first = false;
                text += boost::json::serialize(member.key());
                text += ':';
                appendValidJson(member.value(), text);
            }
            text += '}';
            return;
        }
        default:
            text += boost::json::serialize(value);
            return;
    }
}

}  // namespace

boost::json::value BoostJsonHelper::parse(const std::string& text) {
    return boost::json::parse(text, {}, parseOptions);
}

std::string BoostJsonHelper::serialize(const boost::json::value& value) {
    if (holdsInvalidUtf8(value)) {
        return serialize(withValidUtf8(value));
    }
    if (!holdsNonFiniteNumber(value)) {
        return boost::json::serialize(value);
    }
    std::string text;
    appendValidJson(value, text);
    return text;
}

std::optional<std::string> BoostJsonHelper::readDeserializeType(const boost::json::value& value, std::string key) {
    const boost::json::object* object = value.if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    const boost::json::value* member = object->if_contains(key);
    if (member == nullptr) {
        return std::nullopt;
    }
    const boost::json::string* text = member->if_string();
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text->data(), text->size());
}

}  // namespace tervane::measurement_library
