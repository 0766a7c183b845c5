// libFuzzer entry: any text through the JSON reader of platform values. What
// reads must write, and the text written must read back to the same value
// (same kinds, same numbers bit for bit, same member order). Anything else --
// a crash, a sanitizer report, a refused write, a different value -- is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform_foundation/JSONSerialization.h"

using tervane::platform::foundation::JSONSerialization;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = JSONSerialization::JSONObjectWithData(text, {.fragmentsAllowed = true});
    if (!value) {
        return 0;
    }
    const auto written = JSONSerialization::dataWithJSONObject(*value, {.fragmentsAllowed = true});
    if (!written) {
        std::abort();
    }
    const auto again = JSONSerialization::JSONObjectWithData(*written, {.fragmentsAllowed = true});
    if (!again || !(*again == *value)) {
        std::abort();
    }
    return 0;
}
