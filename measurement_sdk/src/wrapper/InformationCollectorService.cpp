#include "wrapper/InformationCollectorService.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <utility>

#include "service/InformationCallback.h"
#include "service/InformationCollectorService.h"

namespace tervane::wrapper {

namespace foundation = platform::foundation;
using foundation::Map;
using foundation::Value;

namespace {

// A text as a JSON string, quotes included.
std::string jsonString(const std::string& text) { return boost::json::serialize(boost::json::string(text)); }

}  // namespace

std::shared_ptr<InformationCollectorService> InformationCollectorService::create() {
    return std::shared_ptr<InformationCollectorService>(new InformationCollectorService());
}

InformationCollectorService::InformationCollectorService()
    : _wrappedInformationCollectorService(std::make_shared<measurement_sdk::InformationCollectorService>()) {}

InformationCollectorService::~InformationCollectorService() = default;

Map InformationCollectorService::sampleDictionary(const measurement_library::InformationCallback& sample) {
    Map dictionary;
    if (sample.cpuRam && sample.cpuRam->cpuUsage) {
        dictionary.set("cpu_usage", Value(*sample.cpuRam->cpuUsage));
    }
    if (sample.cpuRam && sample.cpuRam->ramUsage) {
        dictionary.set("ram_usage", Value(*sample.cpuRam->ramUsage));
    }
    if (sample.networkTypeId) {
        dictionary.set("network_type_id", Value(*sample.networkTypeId));
    }
    if (sample.traffic && sample.traffic->rxBytes) {
        dictionary.set("rx_bytes", Value(*sample.traffic->rxBytes));
    }
    if (sample.traffic && sample.traffic->txBytes) {
        dictionary.set("tx_bytes", Value(*sample.traffic->txBytes));
    }
    if (sample.providerName) {
        dictionary.set("network_message_provider_name", Value(String::fromStdString(*sample.providerName)));
    }
    if (sample.networkTypeName) {
        dictionary.set("signal_message_technology_name", Value(String::fromStdString(*sample.networkTypeName)));
    }
    return dictionary;
}

void InformationCollectorService::start(Block block) {
    // The callback holds the block only: the sampler keeps its callback after
    // a stop, and a wrapper held by it would never be released. The wrapper
    // owns the sampler, whose end waits for its thread, so the block never
    // outlives the wrapper's sampling.
    _wrappedInformationCollectorService->start(
        [block = std::move(block)](std::shared_ptr<measurement_library::InformationCallback> sample) {
            if (sample && block) {
                block(sampleDictionary(*sample));
            }
        });
}

void InformationCollectorService::stop() { _wrappedInformationCollectorService->stop(); }

std::string InformationCollectorService::addressMessage(const std::map<std::string, std::string>& addresses) {
    if (addresses.empty()) {
        return "";
    }
    std::string message = R"({"type":"IP_MESSAGE","message":{"ipStatus":{)";
    bool first = true;
    for (const auto& [key, value] : addresses) {
        if (!first) {
            message += ',';
        }
        first = false;
        message += jsonString(key);
        message += ':';
        message += value.empty() ? std::string(" null") : jsonString(value);
    }
    message += "}}}";
    return message;
}

InformationCollectorService::String InformationCollectorService::requestAgentIpUsingIpv4(const String& ipv4EchoUrl,
                                                                                         const String& ipv6EchoUrl) {
    const auto addresses =
        _wrappedInformationCollectorService->requestAgentIp(ipv4EchoUrl.optional(), ipv6EchoUrl.optional());
    return String::fromStdString(addressMessage(addresses));
}

}  // namespace tervane::wrapper
