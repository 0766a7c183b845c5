#pragma once

// NSJSONSerialization's two directions over platform values.
//
// Writing: compact text, no added whitespace, map members in their insertion
// order (or sorted by the bytes of the keys), integers as integers, Float and
// Double as the shortest text that reads back to the same value of that width,
// always with a fraction or an exponent (1.0, not 1). Refused, with an error
// and no text: a top-level value that is not a list or map (unless fragments
// are allowed), NaN or an infinity, a string or key that is not valid UTF-8,
// nesting deeper than 512.
//
// Reading (RFC 8259, UTF-8): null, true/false -> Bool; an integer literal (no
// fraction, no exponent) -> Int32 when it fits, else Int64, else UInt64; one
// that fits none of them is refused; a number with a fraction or an exponent ->
// Double, refused when it overflows to an infinity; strings -> String; arrays
// -> List; objects -> Map in text order. Refused: malformed text, invalid
// UTF-8, lone surrogate escapes, a repeated member name in one object, nesting
// deeper than the limit, anything after the value but whitespace.
//
// Stateless; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform_foundation/Error.h"
#include "platform_foundation/Value.h"

namespace tervane::platform::foundation {

struct JSONWritingOptions {
    bool fragmentsAllowed = false;
    bool sortedKeys = false;
};

struct JSONReadingOptions {
    bool fragmentsAllowed = false;
    std::size_t maxDepth = 512;
};

// Error code of every refusal, in NSCocoaErrorDomain (the platform's
// "corrupt data" code); the localized description says what was wrong.
inline constexpr std::int64_t JSONSerializationErrorCode = 3840;

class JSONSerialization {
public:
    static bool isValidJSONObject(const Value& value);

    // dataWithJSONObject:options:error: -- the UTF-8 text, or nothing and
    // `*error` set.
    static std::optional<std::string> dataWithJSONObject(const Value& value, JSONWritingOptions options = {},
                                                         Error* error = nullptr);

    // JSONObjectWithData:options:error:
    static std::optional<Value> JSONObjectWithData(std::string_view text, JSONReadingOptions options = {},
                                                   Error* error = nullptr);
};

}  // namespace tervane::platform::foundation
