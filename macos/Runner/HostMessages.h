#pragma once

// The texts the host sends to the user interface, built from fixed pieces:
// members in a fixed order, one blank after each colon and comma, no other
// white space, strings escaped as JSON strings. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform_foundation/Value.h"
#include "wrapper/IntermediateResult.h"

namespace tervane::host::messages {

using platform::foundation::Map;

// A JSON string of the text (quotation marks, backslashes and control
// characters escaped); null for no text, and for a text that is not UTF-8.
std::string jsonStringOrNull(const std::optional<std::string>& text);

// {"measurementState": S, "measurementUuid": U, "certifiedMeasurementUuid": C, "error": E}
std::string measurementStatus(std::string_view state, const std::optional<std::string>& uuid,
                              const std::optional<std::string>& certifiedMeasurementUuid,
                              const std::optional<std::string>& error);

// {"uuid": U, "open_data_uuid": O}: the reply to a measurement that ended.
std::string measurementIdentifiers(const std::string& uuid, const std::string& openDataUuid);

// The speed test's progress: a compact JSON object of sixteen members (the
// averages also in Mbit/s and ms, a negative or NaN total progress as 0, the
// pre-test flag as the record has it); nothing when it has no JSON form (a
// number that is NaN or infinite).
std::optional<std::string> intermediateMessage(const wrapper::IntermediateResult& result);

// The start parameters as the console shows them: without the member
// "agentUuid", which names the user's device. A text that is not a JSON
// object is not shown, only its length.
std::string printableStartParameters(const std::string& text);

// A processor or memory load: clamped to [0, 1] and written as the shortest
// text that reads back as the same 32-bit float, with a fraction or an
// exponent ("1.0", "0.25", "5e-05"); null when it is not a number.
std::string loadText(std::optional<float> load);

// The stream messages of one sample of the information collector (a map
// with "cpu_usage", "ram_usage", "rx_bytes", "tx_bytes", "network_type_id",
// "network_message_provider_name", "signal_message_technology_name", each
// present only when measured).
std::string cpuRamMessage(const Map& sample);
std::string trafficMessage(const Map& sample);
std::string networkMessage(const Map& sample);
// Only when the sample names the radio technology.
std::optional<std::string> signalMessage(const Map& sample);

}  // namespace tervane::host::messages
