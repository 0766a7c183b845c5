// libFuzzer entry: any bytes as what the user interface sends the host: as
// the start parameters' text, and (read as JSON) as a method's arguments and
// as a sample of the information collector. What the host writes from it
// must be JSON, and the printed start parameters never name the agent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Runner/HostMessages.h"
#include "Runner/MethodArguments.h"
#include "platform_foundation/JSONSerialization.h"

namespace {

using namespace tervane;
namespace foundation = platform::foundation;

void mustBeJsonObject(const std::string& text) {
    const auto value = foundation::JSONSerialization::JSONObjectWithData(text);
    if (!value || !value->map()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string shown = host::messages::printableStartParameters(text);
    if (const auto value = foundation::JSONSerialization::JSONObjectWithData(shown)) {
        if (!value->map() || value->map()->contains("agentUuid")) std::abort();
    }
    mustBeJsonObject(host::messages::measurementStatus("error", text, std::nullopt, text));
    mustBeJsonObject(host::messages::measurementIdentifiers(text, text));

    foundation::JSONReadingOptions options;
    options.fragmentsAllowed = true;
    const auto arguments = foundation::JSONSerialization::JSONObjectWithData(text, options);
    if (!arguments) return 0;
    if (const auto read = host::MethodArguments::of(*arguments)) {
        for (const auto& [key, value] : read->all()) {
            (void)read->string(key);
            (void)read->boolean(key);
            (void)read->int32(key);
            (void)read->nonNegativeInteger(key);
            (void)read->number(key);
            (void)read->map(key);
        }
    }
    if (const foundation::Map* sample = arguments->map()) {
        mustBeJsonObject(host::messages::cpuRamMessage(*sample));
        mustBeJsonObject(host::messages::trafficMessage(*sample));
        mustBeJsonObject(host::messages::networkMessage(*sample));
        if (const auto signal = host::messages::signalMessage(*sample)) mustBeJsonObject(*signal);
    }
    return 0;
}
