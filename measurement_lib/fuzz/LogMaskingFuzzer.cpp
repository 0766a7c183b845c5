// libFuzzer entry: any text (a body as a server sends it, cut off or not, or
// JSON inside other text) through the masking rule of the logs. A crash or a
// sanitizer report is a finding, and so is a second pass that finds something
// the first one left unmasked, or a change to text that holds no string at all.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/LogMasking.h"

using tervane::measurement_library::LogMasking;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string masked = LogMasking::maskSecrets(text);
    if (text.find('"') == std::string::npos && masked != text) {
        std::abort();
    }
    if (LogMasking::maskSecrets(masked) != masked) {
        std::abort();
    }
    return 0;
}
