#pragma once

// The rules by which every data object of the library is read from and written
// to JSON. This header pulls in all of Boost.JSON: include it from .cpp files
// only, never from a header that task or service code includes.
//
// Every translation unit that converts a described type must include this
// header, so that the enumeration conversions below are the ones chosen
// everywhere (the library's own would write unnamed values as numbers).

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace tervane::measurement_library {

namespace json_detail {

// The library's own conversion error, so that callers see one error type
// (boost::system::system_error) for every value of the wrong kind.
[[noreturn]] void throwConversionError(boost::json::error error);

inline const boost::json::object& requireObject(const boost::json::value& value) {
    const boost::json::object* object = value.if_object();
    if (object == nullptr) {
        throwConversionError(boost::json::error::not_object);
    }
    return *object;
}

template <class T>
using DescribedMembers =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class E>
inline constexpr bool isDescribedEnum = std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value;

}  // namespace json_detail

class BoostJsonHelper {
public:
    // The one set of options for every parse. Boost 1.81 has no switches for
    // the number mode or for infinity and NaN literals: it always parses
    // numbers in its default (imprecise) mode and always rejects those literals.
    static constexpr boost::json::parse_options parseOptions = [] {
        boost::json::parse_options options;
        options.max_depth = 32;
        options.allow_comments = true;
        options.allow_trailing_commas = true;
        options.allow_invalid_utf8 = false;
        return options;
    }();

    // Throws boost::system::system_error for text that is not JSON.
    static boost::json::value parse(const std::string& text);

    // Compact text of the object's JSON (value_from, then serialise). A
    // described record without a writer of its own is written by the rules
    // below, not by the library's built-in conversion, which writes empty
    // optionals as null.
    template <class T>
    static std::string print(const T& object);

    // Compact text of a document. Unlike the serialiser of Boost 1.81, which
    // writes the words NaN and Infinity and copies the bytes of strings as
    // they are, this keeps the text valid JSON: NaN is written as null and
    // infinities as 1e99999 and -1e99999, which read back as infinities, and
    // every byte of a string or a key that is not part of a UTF-8 sequence
    // (a command's raw output, say) is written as U+FFFD.
    static std::string serialize(const boost::json::value& value);

    // `parse`, then the conversion into T. A described record (or an owning
    // pointer to one) that has no conversion of its own is read by the rules
    // below, never by the library's built-in conversion, which in Boost 1.81
    // fails as soon as a member is absent.
    template <class T>
    static T parseToStruct(const std::string& text);

    // The text of member `key` when `value` is an object holding it as a
    // string; empty otherwise. Never throws for a value of another shape.
    static std::optional<std::string> readDeserializeType(const boost::json::value& value, std::string key);
};

// ---------------------------------------------------------------------------
// Enumerations travel by their described names.

namespace json_detail {

// Enumerators are tried in declaration order; the first exact match wins.
template <class E>
E enumFromNameOrThrow(std::string_view name) {
    std::optional<E> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto enumerator) {
        if (!found && name == enumerator.name) {
            found = enumerator.value;
        }
    });
    if (found) {
        return *found;
    }
    throw std::runtime_error("Invalid enumerator name '" + std::string(name) + "' for enum type '" +
                             typeid(E).name() + "'");
}

}  // namespace json_detail

// The enumerator named exactly `name` (letter case counts); throws
// std::runtime_error naming the text and the type when there is none.
template <class E>
E string_to_enum(const char* name) {
    return json_detail::enumFromNameOrThrow<E>(name);
}

// The enumerator's described name, or "(unnamed)" for a value that has none.
template <class E>
const char* enum_to_string(E value) {
    const char* name = "(unnamed)";
    bool found = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto enumerator) {
        if (!found && value == enumerator.value) {
            found = true;
            name = enumerator.name;
        }
    });
    return name;
}

template <class E, std::enable_if_t<json_detail::isDescribedEnum<E>, int> = 0>
E tag_invoke(boost::json::value_to_tag<E>, const boost::json::value& value) {
    const boost::json::string* text = value.if_string();
    if (text == nullptr) {
        json_detail::throwConversionError(boost::json::error::not_string);
    }
    // The whole text counts: a name followed by "\u0000..." is no match.
    return json_detail::enumFromNameOrThrow<E>(std::string_view(text->data(), text->size()));
}

template <class E, std::enable_if_t<json_detail::isDescribedEnum<E>, int> = 0>
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, E enumerator) {
    value = enum_to_string(enumerator);
}

// ---------------------------------------------------------------------------
// Reader family: one member of a JSON object into one member of a record.

// Optional numbers: absent, null, not a number or outside the field's range
// all leave the field empty. An unsigned field takes an integer, or a
// floating-point number of integral value; a float field takes any number
// (beyond the float range as an infinity). Declared before the templates below
// so that every described record reads its numbers by these rules.
void extract(const boost::json::object& object, const char* key, std::optional<uint64_t>& target);
void extract(const boost::json::object& object, const char* key, std::optional<uint32_t>& target);
void extract(const boost::json::object& object, const char* key, std::optional<uint16_t>& target);
void extract(const boost::json::object& object, const char* key, std::optional<float>& target);

// Plain member: an absent key leaves `target` at its default; a present value
// that does not convert (wrong kind, null, integer out of range) throws.
template <class T>
void extract(const boost::json::object& object, const char* key, T& target) {
    if (const boost::json::value* member = object.if_contains(key)) {
        target = boost::json::value_to<T>(*member);
    }
}

// Optional member: absent, null or not convertible all leave it empty.
template <class T>
void extract(const boost::json::object& object, const char* key, std::optional<T>& target) {
    const boost::json::value* member = object.if_contains(key);
    if (member == nullptr || member->is_null()) {
        target.reset();
        return;
    }
    try {
        target = boost::json::value_to<T>(*member);
    } catch (const std::exception&) {
        target.reset();
    }
}

// Owning member (a polymorphic object picked by a dispatcher): absent, null,
// an unknown type name or any failure inside the nested object leave it empty.
template <class T>
void extract(const boost::json::object& object, const char* key, std::unique_ptr<T>& target) {
    const boost::json::value* member = object.if_contains(key);
    if (member == nullptr || member->is_null()) {
        target.reset();
        return;
    }
    try {
        target = boost::json::value_to<std::unique_ptr<T>>(*member);
    } catch (const std::exception&) {
        target.reset();
    }
}

// ---------------------------------------------------------------------------
// Writer family: one member of a record into a JSON object.

template <class T>
void insert(boost::json::object& object, const std::string& key, const T& value) {
    object[key] = boost::json::value_from(value, object.storage());
}

// An empty optional is left out, never written as null.
template <class T>
void insert(boost::json::object& object, const std::string& key, const std::optional<T>& value) {
    if (value) {
        object[key] = boost::json::value_from(*value, object.storage());
    }
}

// An empty owning pointer is written as null; the key is present.
template <class T>
void insert(boost::json::object& object, const std::string& key, const std::unique_ptr<T>& value) {
    if (value) {
        object[key] = boost::json::value_from(*value, object.storage());
    } else {
        object[key] = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Described records: members in descriptor order, base members first; a
// member that a derived class declares again hides the base's.

namespace json_detail {

// A member that did not convert, named by its path ("a.b"), so that the
// refusal of a record can say which of its members was wrong.
class MemberConversionError : public boost::system::system_error {
public:
    MemberConversionError(const boost::system::error_code& code, std::string path)
        : boost::system::system_error(code, "member " + path), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace json_detail

template <class T>
void readDescribedMembers(const boost::json::object& object, T& target) {
    boost::mp11::mp_for_each<json_detail::DescribedMembers<T>>([&](auto member) {
        try {
            extract(object, member.name, target.*member.pointer);
        } catch (const json_detail::MemberConversionError& error) {
            throw json_detail::MemberConversionError(error.code(), std::string(member.name) + "." + error.path());
        } catch (const boost::system::system_error& error) {
            throw json_detail::MemberConversionError(error.code(), member.name);
        }
    });
}

template <class T>
void writeDescribedMembers(boost::json::object& object, const T& source) {
    boost::mp11::mp_for_each<json_detail::DescribedMembers<T>>(
        [&](auto member) { insert(object, member.name, source.*member.pointer); });
}

// A default-constructed record with the members of `value` read into it; the
// value must be an object. The first member that fails ends the reading.
template <class T>
T readDescribed(const boost::json::value& value) {
    const boost::json::object& object = json_detail::requireObject(value);
    T record{};
    readDescribedMembers(object, record);
    return record;
}

template <class T>
std::unique_ptr<T> readDescribedUnique(const boost::json::value& value) {
    const boost::json::object& object = json_detail::requireObject(value);
    auto record = std::make_unique<T>();
    readDescribedMembers(object, *record);
    return record;
}

template <class T>
void writeDescribed(boost::json::value& value, const T& source) {
    writeDescribedMembers(value.emplace_object(), source);
}

namespace json_detail {

template <class T>
using UserConversionTo = decltype(tag_invoke(boost::json::value_to_tag<T>(), std::declval<const boost::json::value&>()));

template <class T>
inline constexpr bool hasUserConversionTo = boost::mp11::mp_valid<UserConversionTo, T>::value;

template <class T>
struct OwnedRecord {
    static constexpr bool value = false;
};

template <class U>
struct OwnedRecord<std::unique_ptr<U>> {
    static constexpr bool value = boost::describe::has_describe_members<U>::value;
    using Record = U;
};

template <class T>
using UserConversionFrom = decltype(tag_invoke(boost::json::value_from_tag(), std::declval<boost::json::value&>(),
                                               std::declval<const T&>()));

template <class T>
inline constexpr bool hasUserConversionFrom = boost::mp11::mp_valid<UserConversionFrom, T>::value;

}  // namespace json_detail

template <class T>
std::string BoostJsonHelper::print(const T& object) {
    if constexpr (!json_detail::hasUserConversionFrom<T> && boost::describe::has_describe_members<T>::value) {
        boost::json::value value;
        writeDescribed(value, object);
        return serialize(value);
    } else {
        return serialize(boost::json::value_from(object));
    }
}

template <class T>
T BoostJsonHelper::parseToStruct(const std::string& text) {
    const boost::json::value value = parse(text);
    if constexpr (json_detail::hasUserConversionTo<T>) {
        return boost::json::value_to<T>(value);
    } else if constexpr (json_detail::OwnedRecord<T>::value) {
        return readDescribedUnique<typename json_detail::OwnedRecord<T>::Record>(value);
    } else if constexpr (boost::describe::has_describe_members<T>::value) {
        return readDescribed<T>(value);
    } else {
        return boost::json::value_to<T>(value);
    }
}

}  // namespace tervane::measurement_library
