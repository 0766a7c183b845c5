#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <utility>

namespace tervane::measurement_library {

// Raw JSON text that a result carries unchanged (the output of an outside
// program) and that the report embeds as parsed JSON.
class TransparentJsonResult {
public:
    TransparentJsonResult() = default;
    explicit TransparentJsonResult(std::string result) : result(std::move(result)) {}

    // Makes `value` the parsed form of `result` (default parse options: no
    // comments, no trailing commas). Text that does not parse leaves `value`
    // null and prints "Error during JSON parse: " and the parser's message to
    // standard output; it never throws for bad text. Defined with the JSON
    // mapping (measurement_control).
    static void resultToValue(boost::json::value& value, const std::string& result);

    std::string result;
};

}  // namespace tervane::measurement_library
