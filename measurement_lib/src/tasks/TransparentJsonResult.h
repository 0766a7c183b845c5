#pragma once

#include <string>
#include <utility>

namespace tervane::measurement_library {

// Raw JSON text that a result carries unchanged (the output of an outside
// program) and that the report embeds as parsed JSON (resultToValue in
// json/TaskResultJson.h).
class TransparentJsonResult {
public:
    TransparentJsonResult() = default;
    explicit TransparentJsonResult(std::string result) : result(std::move(result)) {}

    std::string result;
};

}  // namespace tervane::measurement_library
