// libFuzzer entry: any text as the speed-test client's result document,
// through the lenient reader, the conversion into the speed task's result and
// the report's speed sub-result. An exception is the expected result of a
// document that is not an object or has a stream key that is no number; a
// crash or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "dto/SubMeasurementResultDtos.h"
#include "helper/BoostJsonHelper.h"
#include "json/SpeedResultJson.h"
#include "tasks/SpeedResultConversion.h"
#include "tasks/ZeptMeasurementResult.h"

using namespace tervane::measurement_library;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    VylTaskConfiguration configuration;
    configuration.host = "speed.example.net";
    VylTaskResult result;
    try {
        convertSpeedResult(readZeptMeasurementResult(text), configuration, result);
    } catch (const std::exception&) {
        return 0;
    }
    const SpeedMeasurementResult speed(&result);
    (void)BoostJsonHelper::print(speed);
    return 0;
}
