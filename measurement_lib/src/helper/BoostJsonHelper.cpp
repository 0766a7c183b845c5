#include "helper/BoostJsonHelper.h"

#include <boost/system/system_error.hpp>

#include <cmath>
#include <utility>

namespace tervane::measurement_library {

namespace json_detail {

void throwConversionError(boost::json::error error) {
    throw boost::system::system_error(boost::json::make_error_code(error));
}

}  // namespace json_detail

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
