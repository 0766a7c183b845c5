// libFuzzer entry: any text from the user interface through the reading of a
// certified-measurement form and initiation. A crash, a sanitizer report, a
// payload that is not JSON, or a payload that does not read back with the
// same members is a finding. (Values may differ in their last bits: the JSON
// parser reads numbers in its imprecise mode.)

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
        if (!payload) {
            continue;
        }
        const auto again = read(*payload);
        if (!nlohmann::json::accept(*payload) || !again) {
            std::abort();
        }
        const auto first = nlohmann::json::parse(*payload);
        const auto second = nlohmann::json::parse(*again);
        for (auto member = first.begin(); member != first.end(); ++member) {
            if (!second.contains(member.key()) || second[member.key()].type() != member.value().type()) {
                std::abort();
            }
        }
        if (second.size() != first.size()) {
            std::abort();
        }
    }
    return 0;
}
