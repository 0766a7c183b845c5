#include "platform_foundation/Value.h"

#include <cmath>
#include <limits>
#include <ostream>

#include "JsonWriter.h"
#include "platform_foundation/String.h"

namespace tervane::platform::foundation {

Map::Map() = default;
Map::Map(const Map&) = default;
Map::Map(Map&&) noexcept = default;
Map& Map::operator=(const Map&) = default;
Map& Map::operator=(Map&&) noexcept = default;
Map::~Map() = default;

Map::Map(std::initializer_list<Entry> entries) {
    for (const auto& entry : entries) {
        set(entry.first, entry.second);
    }
}

const Value* Map::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

Value* Map::find(std::string_view key) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

void Map::set(std::string key, Value value) {
    if (Value* present = find(key)) {
        *present = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

bool Map::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<std::string> Map::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) {
        out.push_back(entry.first);
    }
    return out;
}

bool operator==(const Map& a, const Map& b) {
    return a.entries_ == b.entries_;
}

Value::Value(const char* text) {
    if (text != nullptr) {
        storage_ = std::string(text);
    }
}

Value::Value(const String& text) {
    if (!text.isNil()) {
        storage_ = text.str();
    }
}

bool Value::isInteger() const noexcept {
    const Kind k = kind();
    return k == Kind::Int32 || k == Kind::Int64 || k == Kind::UInt64;
}

bool Value::isNumber() const noexcept {
    return isInteger() || kind() == Kind::Float || kind() == Kind::Double;
}

std::optional<bool> Value::boolean() const noexcept {
    if (const bool* b = std::get_if<bool>(&storage_)) {
        return *b;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Value::integer() const noexcept {
    switch (kind()) {
    case Kind::Int32: return std::get<std::int32_t>(storage_);
    case Kind::Int64: return std::get<std::int64_t>(storage_);
    case Kind::UInt64: {
        const std::uint64_t u = std::get<std::uint64_t>(storage_);
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

std::optional<std::uint64_t> Value::unsignedInteger() const noexcept {
    if (kind() == Kind::UInt64) {
        return std::get<std::uint64_t>(storage_);
    }
    if (const auto i = integer(); i && *i >= 0) {
        return static_cast<std::uint64_t>(*i);
    }
    return std::nullopt;
}

std::optional<double> Value::number() const noexcept {
    switch (kind()) {
    case Kind::Int32: return static_cast<double>(std::get<std::int32_t>(storage_));
    case Kind::Int64: return static_cast<double>(std::get<std::int64_t>(storage_));
    case Kind::UInt64: return static_cast<double>(std::get<std::uint64_t>(storage_));
    case Kind::Float: return static_cast<double>(std::get<float>(storage_));
    case Kind::Double: return std::get<double>(storage_);
    default: return std::nullopt;
    }
}

namespace {

template <typename Int>
Int saturate(double d) noexcept {
    if (std::isnan(d)) {
        return 0;
    }
    // The bounds as doubles: the upper one rounds up to a power of two, so
    // anything at or above it is out of range.
    constexpr double low = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double high = static_cast<double>(std::numeric_limits<Int>::max());
    if (d <= low) {
        return std::numeric_limits<Int>::min();
    }
    if (d >= high) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(d);
}

}  // namespace

bool Value::boolValue() const noexcept {
    switch (kind()) {
    case Kind::Bool: return std::get<bool>(storage_);
    case Kind::Int32: return std::get<std::int32_t>(storage_) != 0;
    case Kind::Int64: return std::get<std::int64_t>(storage_) != 0;
    case Kind::UInt64: return std::get<std::uint64_t>(storage_) != 0;
    case Kind::Float: return std::get<float>(storage_) != 0.0f;
    case Kind::Double: return std::get<double>(storage_) != 0.0;
    default: return false;
    }
}

std::int64_t Value::longLongValue() const noexcept {
    switch (kind()) {
    case Kind::Bool: return std::get<bool>(storage_) ? 1 : 0;
    case Kind::Int32: return std::get<std::int32_t>(storage_);
    case Kind::Int64: return std::get<std::int64_t>(storage_);
    // Two's complement reinterpretation, as the platform's C conversion does.
    case Kind::UInt64: return static_cast<std::int64_t>(std::get<std::uint64_t>(storage_));
    case Kind::Float: return saturate<std::int64_t>(std::get<float>(storage_));
    case Kind::Double: return saturate<std::int64_t>(std::get<double>(storage_));
    default: return 0;
    }
}

std::int32_t Value::intValue() const noexcept {
    switch (kind()) {
    case Kind::Float: return saturate<std::int32_t>(std::get<float>(storage_));
    case Kind::Double: return saturate<std::int32_t>(std::get<double>(storage_));
    // Integers truncate to their low 32 bits, as the platform's C conversion does.
    default: return static_cast<std::int32_t>(static_cast<std::uint32_t>(longLongValue()));
    }
}

std::uint64_t Value::unsignedLongLongValue() const noexcept {
    switch (kind()) {
    case Kind::UInt64: return std::get<std::uint64_t>(storage_);
    case Kind::Float:
    case Kind::Double: {
        const double d = doubleValue();
        if (std::isnan(d) || d <= 0.0) {
            return 0;
        }
        if (d >= 18446744073709551616.0) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        return static_cast<std::uint64_t>(d);
    }
    default: return static_cast<std::uint64_t>(longLongValue());
    }
}

float Value::floatValue() const noexcept {
    return static_cast<float>(doubleValue());
}

double Value::doubleValue() const noexcept {
    if (const bool* b = std::get_if<bool>(&storage_)) {
        return *b ? 1.0 : 0.0;
    }
    return number().value_or(0.0);
}

bool operator==(const Value& a, const Value& b) {
    return a.storage_ == b.storage_;
}

std::string Value::debugText() const {
    std::string out;
    detail::writeJson(*this, out, detail::JsonWriteMode::Debug, nullptr);
    return out;
}

std::string_view kindName(Value::Kind kind) {
    switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int32: return "int32";
    case Value::Kind::Int64: return "int64";
    case Value::Kind::UInt64: return "uint64";
    case Value::Kind::Float: return "float";
    case Value::Kind::Double: return "double";
    case Value::Kind::String: return "string";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "map";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
    return out << value.debugText();
}

void PrintTo(const Value& value, std::ostream* out) {
    *out << kindName(value.kind()) << ' ' << value.debugText();
}

}  // namespace tervane::platform::foundation
