#pragma once

// JSON writers of the task results. Every result object starts with the base
// keys ("objective_id", "objective_concurrency_group", "objective_task_type",
// "test_type", "qos_test_uid", "status", "start_time_ns", "duration_ns", and
// "error_message" when set), then the class's own keys; NativeVylTaskResult
// alone has no base keys. Reach them through the task-result writer
// (value_from of a `const TaskResult*`); the definitions need
// helper/BoostJsonHelper.h.

#include <boost/json/fwd.hpp>

#include <string>

#include "tasks/EngineTaskResults.h"
#include "tasks/FurtherTaskResults.h"
#include "tasks/QosTaskResults.h"
#include "tasks/TaskResult.h"
#include "tasks/TransparentJsonResult.h"

namespace tervane::measurement_library {

// Picks the class by the result's dynamic type and "objective_task_type"
// (whole names without regard to case, the "MKIT_" prefix with case). A
// program result is always written and announced on standard error ("we have
// a program task here: " and its name); a Java result is always its base keys.
// A null pointer, a type that matches no row, or a result that is not of the
// row's class leaves `value` as it was (null for a fresh value, so a JSON null
// inside an array of results).
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const TaskResult* result);

// Makes `value` the parsed form of `result` (default parse options: no
// comments, no trailing commas). Text that does not parse leaves `value` null
// and prints "Error during JSON parse: " and the parser's message to standard
// output; it never throws for bad text. Every raw-JSON member of a result and
// of the report goes through it.
void resultToValue(boost::json::value& value, const std::string& result);

// The parsed text; null when it does not parse.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const TransparentJsonResult& raw);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const TcpTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const UdpTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const SipTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const NonTransparentProxyTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const VoipTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const DnsTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const DnsEntry& entry);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const TracerouteTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const PathElement& hop);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const HttpProxyTaskResult& result);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ProgramTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const BaseMeasurementKitResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const CommandLineTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const OoklaSpeedtestEmbeddedTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const OoklaSpeedtestCliTaskResult& result);
// The base keys only; BoostJsonHelper::print of any JavaTaskResult gives the same fixed text.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const JavaTaskResult& result);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const NativeVylTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const NativeVylRttInfoDto& info);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const NativeVylRttDto& rtt);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const NativeVylSpeedMeasurementRawDataItemDto& item);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const NativeVylTrafficDto& traffic);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const NativeVylConnectionInfoDto& info);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const KwivTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const KwivRttTcpPayloadResult& payload);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const KwivRttTcpPayloadSingleResult& single);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const BrowsertimeTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const SeleniumBrowserTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const SeleniumBrowserResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const WindowPerformanceEntry& entry);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ResourceEntry& entry);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const EmailTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const EmailHeaderInfo& info);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const EmailRelay& relay);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const MulticastRtpTaskResult& result);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const VoipPjsipTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const VoipPjsipConcreteTaskResult& result);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const VoipResultContainer& container);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const VoipResultPackets& packets);

}  // namespace tervane::measurement_library
