// libFuzzer entry: any text through the parser and, when it parses, through the
// task-configuration dispatcher (alone and as a list of objectives) and back
// out through the writers. Exceptions are the expected answer to bad input;
// anything else (a crash, a sanitizer report, a non-JSON print) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "helper/BoostJsonHelper.h"
#include "json/TaskConfigurationJson.h"

namespace {

using tervane::measurement_library::BoostJsonHelper;
using tervane::measurement_library::TaskConfiguration;

void printAndReparse(const TaskConfiguration& configuration) {
    const std::string text = BoostJsonHelper::print<TaskConfiguration>(configuration);
    // What the writer gives must always read back.
    (void)BoostJsonHelper::parse(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::json::value document;
    try {
        document = BoostJsonHelper::parse(text);
    } catch (const std::exception&) {
        return 0;
    }
    // Printing what was parsed must give valid JSON, non-finite numbers included.
    try {
        (void)BoostJsonHelper::parse(BoostJsonHelper::serialize(document));
    } catch (const std::exception&) {
        std::abort();
    }
    try {
        if (auto configuration = boost::json::value_to<std::unique_ptr<TaskConfiguration>>(document)) {
            printAndReparse(*configuration);
        }
    } catch (const std::exception&) {
    }
    try {
        const auto objectives = boost::json::value_to<std::vector<std::unique_ptr<TaskConfiguration>>>(document);
        for (const auto& configuration : objectives) {
            if (configuration) {
                printAndReparse(*configuration);
            }
        }
    } catch (const std::exception&) {
    }
    (void)BoostJsonHelper::readDeserializeType(document, "qostest");
    return 0;
}
