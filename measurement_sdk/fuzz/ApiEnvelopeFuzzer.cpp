// libFuzzer entry: any answer body through the reading of the "data" and
// "errors" members of an answer envelope. A crash, a sanitizer report or a
// member text that is not itself JSON is a finding.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/ApiDataParser.h"

using tervane::measurement_sdk::ApiDataParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    for (const auto& member : {ApiDataParser::getData(body), ApiDataParser::getErrors(body)}) {
        if (member && !nlohmann::json::accept(*member)) {
            std::abort();
        }
    }
    return 0;
}
