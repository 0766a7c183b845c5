#pragma once

// The argument rules shared by the host's method-call handlers. A call's
// arguments are a map with string keys (anything else is "no arguments"); a
// key is read with a wanted type, and a value of another type reads exactly
// like a missing key. Integers are the integer kinds only (a bool or a
// double is not an integer); a number is any integer or floating kind, read
// as a 64-bit float.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform_flutter/FlutterError.h"
#include "platform_foundation/Value.h"

namespace tervane::host {

class MethodArguments {
public:
    using Map = platform::foundation::Map;
    using Value = platform::foundation::Value;

    // Nothing when the arguments are missing or not a map.
    static std::optional<MethodArguments> of(const Value& arguments);

    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<std::int32_t> int32(std::string_view key) const;
    std::optional<std::uint64_t> nonNegativeInteger(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    const Map* map(std::string_view key) const;

    const Map& all() const { return *map_; }

private:
    explicit MethodArguments(const Map& map) : map_(&map) {}
    const Map* map_;
};

// The answer to arguments that are missing or not a map.
platform::flutter::FlutterError noArgumentsProvided();

}  // namespace tervane::host
