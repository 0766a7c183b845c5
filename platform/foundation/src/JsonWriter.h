#pragma once

// The one JSON writer of platform values, shared by JSONSerialization, the
// channel codec and the debug text. Internal to the foundation library.

#include <cstddef>
#include <string>

#include "platform_foundation/Value.h"

namespace tervane::platform::foundation::detail {

enum class JsonWriteMode {
    // RFC 8259 text: refuses NaN, infinities, invalid UTF-8 and nesting deeper
    // than the limit, so that what is written always reads back.
    Strict,
    // Never fails: NaN / Infinity / -Infinity, invalid bytes as \xNN.
    Debug,
};

struct JsonWriteSettings {
    bool sortedKeys = false;
    std::size_t maxDepth = 512;
};

// Appends the text of `value` to `out`. In strict mode returns false and says
// why in `error` (when given); `out` then holds a partial text.
bool writeJson(const Value& value, std::string& out, JsonWriteMode mode, std::string* error,
               const JsonWriteSettings& settings = {});

}  // namespace tervane::platform::foundation::detail
