#include "Runner/HostMessages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "platform_foundation/JSONSerialization.h"

namespace tervane::host::messages {

namespace foundation = platform::foundation;
using foundation::Value;

namespace {

std::optional<std::string> stringMember(const Map& sample, std::string_view key) {
    const Value* value = sample.find(key);
    if (value == nullptr || !value->isString()) return std::nullopt;
    return *value->string();
}

std::optional<float> floatMember(const Map& sample, std::string_view key) {
    const Value* value = sample.find(key);
    if (value == nullptr || !value->isNumber()) return std::nullopt;
    return value->floatValue();
}

std::uint64_t countMember(const Map& sample, std::string_view key) {
    const Value* value = sample.find(key);
    if (value == nullptr || !value->isNumber()) return 0;
    return value->unsignedLongLongValue();
}

// A count of bytes in bits. Counts from 2^61 on have more bits than 64 bits
// hold; they are written as the largest 64-bit count, which every JSON reader
// of the user interface still takes as an integer.
std::string bitsText(std::uint64_t bytes) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    return std::to_string(bytes > largest / 8 ? largest : bytes * 8);
}

std::string message(std::string_view type, const std::string& members) {
    return std::string("{\"type\": \"").append(type).append("\", \"message\": {").append(members).append("}}");
}

}  // namespace

std::string jsonStringOrNull(const std::optional<std::string>& text) {
    if (!text) return "null";
    foundation::JSONWritingOptions options;
    options.fragmentsAllowed = true;
    auto written = foundation::JSONSerialization::dataWithJSONObject(Value(*text), options);
    return written ? std::move(*written) : std::string("null");
}

std::string measurementStatus(std::string_view state, const std::optional<std::string>& uuid,
                              const std::optional<std::string>& certifiedMeasurementUuid,
                              const std::optional<std::string>& error) {
    return "{\"measurementState\": " + jsonStringOrNull(std::string(state)) +
           ", \"measurementUuid\": " + jsonStringOrNull(uuid) +
           ", \"certifiedMeasurementUuid\": " + jsonStringOrNull(certifiedMeasurementUuid) +
           ", \"error\": " + jsonStringOrNull(error) + "}";
}

std::string measurementIdentifiers(const std::string& uuid, const std::string& openDataUuid) {
    return "{\"uuid\": " + jsonStringOrNull(uuid) + ", \"open_data_uuid\": " + jsonStringOrNull(openDataUuid) + "}";
}

std::optional<std::string> intermediateMessage(const wrapper::IntermediateResult& result) {
    const float totalProgress = result.totalProgress();
    Map message{
        {"currentPhase", Value(result.currentPhase().str())},
        {"currentPhaseNum", Value(result.currentPhaseNum())},
        {"numPhases", Value(result.numPhases())},
        {"phaseProgress", Value(result.phaseProgress())},
        {"totalProgress", Value(totalProgress >= 0.0F ? totalProgress : 0.0F)},
        {"rttAvgNs", Value(result.rttAvgNs())},
        {"dlAvgBps", Value(result.dlAvgBps())},
        {"ulAvgBps", Value(result.ulAvgBps())},
        {"isPretest", Value(result.isPretest())},
        {"downloadAverageMbps", Value(result.dlAvgBps() / 1000000)},
        {"uploadAverageMbps", Value(result.ulAvgBps() / 1000000)},
        {"rttAverageMilliseconds", Value(result.rttAvgNs() / 1000000)},
        {"serverName", Value(result.serverName())},
        {"serverLocation", Value(result.serverLocation())},
        {"providerName", Value(result.providerName())},
        {"agentPublicIp", Value(result.agentPublicIp())},
    };
    return foundation::JSONSerialization::dataWithJSONObject(Value(std::move(message)));
}

std::string printableStartParameters(const std::string& text) {
    auto parsed = foundation::JSONSerialization::JSONObjectWithData(text);
    if (parsed && parsed->map()) {
        parsed->map()->erase("agentUuid");
        if (auto written = foundation::JSONSerialization::dataWithJSONObject(*parsed)) {
            return std::move(*written);
        }
    }
    return "(start parameters that are not a JSON object, " + std::to_string(text.size()) + " bytes)";
}

std::string loadText(std::optional<float> load) {
    if (!load || std::isnan(*load)) return "null";
    float value = std::max(std::min(*load, 1.0F), 0.0F);
    if (value == 0.0F) value = 0.0F;  // no "-0.0"
    char text[32];
    std::to_chars_result written{};
    if (value != 0.0F && value < 0.0001F) {
        // Whether the shortest digits still fall below 10^-4 decides the form,
        // so that the float nearest 0.0001 is written "0.0001".
        written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
        const std::string_view scientific(text, static_cast<std::size_t>(written.ptr - text));
        if (scientific.find("e-04") == std::string_view::npos) {
            return std::string(scientific);
        }
    }
    written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    std::string fixed(text, written.ptr);
    if (fixed.find('.') == std::string::npos) fixed += ".0";
    return fixed;
}

std::string cpuRamMessage(const Map& sample) {
    return message("CPU_RAM_MESSAGE", "\"cpu_usage\": " + loadText(floatMember(sample, "cpu_usage")) +
                                          ", \"ram_usage\": " + loadText(floatMember(sample, "ram_usage")));
}

std::string trafficMessage(const Map& sample) {
    const std::uint64_t rx = countMember(sample, "rx_bytes");
    const std::uint64_t tx = countMember(sample, "tx_bytes");
    return message("TRAFFIC_MESSAGE", "\"txBytes\": " + std::to_string(tx) + ", \"rxBytes\": " + std::to_string(rx) +
                                          ", \"txBps\": " + bitsText(tx) + ", \"rxBps\": " + bitsText(rx) +
                                          ", \"duration\": 1000");
}

std::string networkMessage(const Map& sample) {
    const Value* type = sample.find("network_type_id");
    const auto code = type ? type->integer() : std::nullopt;
    return message("NETWORK_MESSAGE", "\"providerName\": " +
                                          jsonStringOrNull(stringMember(sample, "network_message_provider_name")) +
                                          ", \"network_type_id\": " + (code ? std::to_string(*code) : "null"));
}

std::optional<std::string> signalMessage(const Map& sample) {
    const auto technology = stringMember(sample, "signal_message_technology_name");
    if (!technology) return std::nullopt;
    return message("SIGNAL_MESSAGE", "\"signal\": null, \"technology\": " + jsonStringOrNull(technology));
}

}  // namespace tervane::host::messages
