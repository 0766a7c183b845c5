// libFuzzer entry: any text as the output of miniooni, through the rewriting
// its measurement gets before it goes into the report. An error is the
// expected result of bad input; a crash, a sanitizer report, or a rewritten
// text that a second rewriting changes again is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "helper/MeasurementKitHelper.h"

using tervane::measurement_library::MeasurementKitHelper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string stripped;
    try {
        stripped = MeasurementKitHelper::stripMeasurement(text);
    } catch (const std::exception&) {
        return 0;
    }
    try {
        if (MeasurementKitHelper::stripMeasurement(stripped) != stripped) {
            std::abort();
        }
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
