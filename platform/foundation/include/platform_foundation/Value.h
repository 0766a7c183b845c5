#pragma once

// A platform value: what the desktop platform's object graphs of NSNull,
// NSNumber, NSString, NSArray and NSDictionary carry, as one C++ value type.
//
// Numbers keep the kind they were made from, as NSNumber does: a 32-bit int
// stays Int32, an unsigned 64-bit count stays UInt64, a float stays Float. The
// host's messages and the channel codec depend on it (an integer is written as
// an integer, a double as a double). Maps keep their keys in insertion order.
//
// Plain value semantics: copies are deep, nothing is shared, no locking. A
// string holds bytes; the JSON writers refuse one that is not valid UTF-8.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tervane::platform::foundation {

class String;
class Value;

using List = std::vector<Value>;

// Keys in insertion order. Setting a key that is present replaces its value in
// place; lookups are linear, which suits the handful of keys a message has.
class Map {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    Map();
    Map(std::initializer_list<Entry> entries);
    Map(const Map&);
    Map(Map&&) noexcept;
    Map& operator=(const Map&);
    Map& operator=(Map&&) noexcept;
    ~Map();

    std::size_t size() const;
    bool empty() const;

    // nullptr when the key is absent.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const;

    void set(std::string key, Value value);
    bool erase(std::string_view key);

    std::vector<std::string> keys() const;

    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();

    // Same keys in the same order with equal values.
    friend bool operator==(const Map& a, const Map& b);

private:
    std::vector<Entry> entries_;
};

class Value {
public:
    enum class Kind { Null, Bool, Int32, Int64, UInt64, Float, Double, String, List, Map };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : storage_(b) {}

    // Integers take the narrowest kind that holds every value of their type,
    // as NSNumber's factories do: int and smaller -> Int32, unsigned int and
    // 64-bit signed -> Int64, 64-bit unsigned -> UInt64.
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Value(T number) noexcept : storage_(integerStorage(number)) {}

    Value(float number) noexcept : storage_(number) {}
    Value(double number) noexcept : storage_(number) {}

    // A null C string gives the null value.
    Value(const char* text);
    Value(std::string text) : storage_(std::move(text)) {}
    Value(std::string_view text) : storage_(std::string(text)) {}
    // A nil string gives the null value.
    Value(const String& text);
    Value(List list) : storage_(std::move(list)) {}
    Value(Map map) : storage_(std::move(map)) {}

    // A stray pointer (a Value* from Map::find, say) must not become a bool.
    template <typename T>
    Value(const T*) = delete;

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }

    bool isNull() const noexcept { return kind() == Kind::Null; }
    bool isBool() const noexcept { return kind() == Kind::Bool; }
    bool isString() const noexcept { return kind() == Kind::String; }
    bool isList() const noexcept { return kind() == Kind::List; }
    bool isMap() const noexcept { return kind() == Kind::Map; }
    // Int32, Int64 or UInt64.
    bool isInteger() const noexcept;
    // Any integer kind, Float or Double. A bool is not a number here, although
    // NSNumber carries both: callers that want NSNumber's looseness use the
    // ...Value() conversions below.
    bool isNumber() const noexcept;

    // Exact reads: nullptr or no value when the kind differs.
    std::optional<bool> boolean() const noexcept;
    // Int32, Int64, and UInt64 up to INT64_MAX.
    std::optional<std::int64_t> integer() const noexcept;
    // Int32 and Int64 when not negative, and UInt64.
    std::optional<std::uint64_t> unsignedInteger() const noexcept;
    // Any number kind, widened to double.
    std::optional<double> number() const noexcept;
    const std::string* string() const noexcept { return std::get_if<std::string>(&storage_); }
    std::string* string() noexcept { return std::get_if<std::string>(&storage_); }
    const List* list() const noexcept { return std::get_if<List>(&storage_); }
    List* list() noexcept { return std::get_if<List>(&storage_); }
    const Map* map() const noexcept { return std::get_if<Map>(&storage_); }
    Map* map() noexcept { return std::get_if<Map>(&storage_); }

    // NSNumber's conversions: any number or bool converts; every other kind
    // gives 0 / false. Out-of-range and NaN conversions saturate (NaN -> 0)
    // instead of being undefined.
    bool boolValue() const noexcept;
    std::int32_t intValue() const noexcept;
    std::int64_t longLongValue() const noexcept;
    std::uint64_t unsignedLongLongValue() const noexcept;
    float floatValue() const noexcept;
    double doubleValue() const noexcept;

    // Exact equality: same kind and same value (Int32 1 is not Int64 1; NaN is
    // never equal, as in IEEE arithmetic); maps compare in order.
    friend bool operator==(const Value& a, const Value& b);

    // The value as JSON-like text for logs and test failures: never fails,
    // writes NaN / Infinity and invalid UTF-8 bytes as \xNN. Not for the wire.
    std::string debugText() const;

private:
    using Storage =
        std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint64_t, float, double, std::string, List, Map>;

    template <typename T>
    static Storage integerStorage(T number) noexcept {
        if constexpr (std::is_signed_v<T> && sizeof(T) <= 4) {
            return Storage(std::in_place_type<std::int32_t>, static_cast<std::int32_t>(number));
        } else if constexpr (std::is_unsigned_v<T> && sizeof(T) < 4) {
            return Storage(std::in_place_type<std::int32_t>, static_cast<std::int32_t>(number));
        } else if constexpr (std::is_signed_v<T> || sizeof(T) <= 4) {
            return Storage(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(number));
        } else {
            return Storage(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(number));
        }
    }

    Storage storage_;
};

// Map's members that need Value complete.
inline bool Map::contains(std::string_view key) const { return find(key) != nullptr; }
inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }

std::string_view kindName(Value::Kind kind);

// GoogleTest and logs print the debug text.
std::ostream& operator<<(std::ostream& out, const Value& value);
void PrintTo(const Value& value, std::ostream* out);

}  // namespace tervane::platform::foundation
