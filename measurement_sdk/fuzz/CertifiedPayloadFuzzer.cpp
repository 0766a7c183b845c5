// libFuzzer entry: any text from the user interface through the reading of a
// certified-measurement form and initiation. A crash, a sanitizer report, a
// payload that is not JSON, or a payload that reads back to another one is
// a finding.

#include <Poco/Logger.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/CertifiedMeasurementService.h"

using tervane::measurement_sdk::CertifiedMeasurementService;

// Every unreadable text is logged at error level; the fuzzer wants none of it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Poco::Logger::root().setLevel(Poco::Message::PRIO_FATAL);
    Poco::Logger::get("CertifiedMeasurementService").setLevel(Poco::Message::PRIO_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (auto read : {&CertifiedMeasurementService::formPayload, &CertifiedMeasurementService::initiationPayload}) {
        const auto payload = read(text);
        if (payload && (!nlohmann::json::accept(*payload) || read(*payload) != payload)) {
            std::abort();
        }
    }
    return 0;
}
