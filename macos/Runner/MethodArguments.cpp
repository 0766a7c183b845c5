#include "Runner/MethodArguments.h"

#include <limits>

namespace tervane::host {

std::optional<MethodArguments> MethodArguments::of(const Value& arguments) {
    if (const Map* map = arguments.map()) {
        return MethodArguments(*map);
    }
    return std::nullopt;
}

std::optional<std::string> MethodArguments::string(std::string_view key) const {
    const Value* value = map_->find(key);
    if (value == nullptr || !value->isString()) return std::nullopt;
    return *value->string();
}

std::optional<bool> MethodArguments::boolean(std::string_view key) const {
    const Value* value = map_->find(key);
    return value ? value->boolean() : std::nullopt;
}

std::optional<std::int64_t> MethodArguments::integer(std::string_view key) const {
    const Value* value = map_->find(key);
    return value ? value->integer() : std::nullopt;
}

std::optional<std::int32_t> MethodArguments::int32(std::string_view key) const {
    const auto number = integer(key);
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*number);
}

std::optional<std::uint64_t> MethodArguments::nonNegativeInteger(std::string_view key) const {
    const Value* value = map_->find(key);
    return value ? value->unsignedInteger() : std::nullopt;
}

std::optional<double> MethodArguments::number(std::string_view key) const {
    const Value* value = map_->find(key);
    return value ? value->number() : std::nullopt;
}

const MethodArguments::Map* MethodArguments::map(std::string_view key) const {
    const Value* value = map_->find(key);
    return value ? value->map() : nullptr;
}

platform::flutter::FlutterError noArgumentsProvided() {
    return platform::flutter::FlutterError::errorWithCode("123", "no arguments provided");
}

}  // namespace tervane::host
