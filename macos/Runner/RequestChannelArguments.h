#pragma once

// What the request channels share beyond the general argument rules: the
// paging pair, the text result of a wrapper call, and the errors of a check.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "Runner/ExecuteAsync.h"
#include "Runner/MethodArguments.h"
#include "platform_flutter/FlutterError.h"
#include "platform_foundation/String.h"

namespace tervane::host {

struct Paging {
    std::uint32_t page;
    std::uint32_t limit;
};

// "page" and "limit" as unsigned 32-bit values; "123" "No page or limit"
// when either is missing, "123" "page or limit out of range" when either
// lies outside 0 to 4294967295.
std::variant<Paging, platform::flutter::FlutterError> readPaging(const MethodArguments& arguments);

// A wrapper's text as the work's outcome: nil is no value.
WorkResult textResult(const platform::foundation::String& text);

inline platform::flutter::FlutterError checkFailed(const char* code, const char* message) {
    return platform::flutter::FlutterError::errorWithCode(code, message);
}

// A missing optional string is nil for the wrappers.
inline platform::foundation::String optionalString(const MethodArguments& arguments, const char* key) {
    const auto text = arguments.string(key);
    return text ? platform::foundation::String::fromStdString(*text) : platform::foundation::String();
}

}  // namespace tervane::host
