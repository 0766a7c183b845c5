// libFuzzer entry: any text as the output of one ping, read under both ping
// profiles. No hop is the expected result of bad input; a crash, a sanitizer
// report (a regular expression recursing past the stack included), or a hop
// whose address is not a run of address characters found in the searched
// part of the text is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PingProfile.h"
#include "tasks/TracerouteTask.h"

using tervane::measurement_library::TracerouteTask;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TracerouteTask mac(tervane::platform::macOsPingProfile());
    static TracerouteTask iputils(tervane::platform::iputilsPingProfile());
    const std::string output(reinterpret_cast<const char*>(data), size);
    const std::string searched = output.substr(0, TracerouteTask::maxParsedOutputLength);
    for (const TracerouteTask* task : {&mac, &iputils}) {
        const auto hop = task->parseFromOutput(output);
        if (!hop) {
            continue;
        }
        if (hop->host.empty() || hop->time != 0 || searched.find(hop->host) == std::string::npos ||
            hop->host.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
