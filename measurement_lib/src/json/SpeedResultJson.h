#pragma once

// JSON writers of the speed sub-result and its records, and of the connection
// end points the speed task records. Optional members are left out when empty;
// an empty owned RTT record is written as null. The definitions need
// helper/BoostJsonHelper.h.

#include <boost/json/fwd.hpp>

#include "dto/SubMeasurementResultDtos.h"
#include "tasks/VylTaskResult.h"

namespace tervane::measurement_library {

// "deserialize_type", "status", "relative_start_time_ns", "relative_end_time_ns",
// then the speed keys.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const SpeedMeasurementResult& result);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const SpeedMeasurementRawDataItemDto& item);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const RttTcpInfoDto& info);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const RttUdpInfoDto& info);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const RttDto& rtt);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const RttUdpDto& rtt);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const TrafficDto& traffic);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ConnectionInfoDto& info);

// "client" and "server", each with "local_ip", "local_port", "remote_ip", "remote_port".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ConnectionStreamInfoDto& info);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const ConnectionStreamInfoParameter& parameter);

}  // namespace tervane::measurement_library
