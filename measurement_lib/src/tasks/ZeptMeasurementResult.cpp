#include "tasks/ZeptMeasurementResult.h"

#include <boost/describe/class.hpp>

#include "helper/BoostJsonHelper.h"

namespace tervane::measurement_library {

BOOST_DESCRIBE_STRUCT(ZeptConnectionStreamInfoParameter, (), (local_ip, local_port, remote_ip, remote_port))
BOOST_DESCRIBE_STRUCT(ZeptConnectionStreamInfo, (), (client, server))
BOOST_DESCRIBE_STRUCT(ZeptRttBaseResult, (),
                      (relative_start_time_ns, duration_ns, rtt_min_ns, rtt_max_ns, rtt_avg_ns, rtt_med_ns,
                       rtt_std_dev_ns, rtt_var_ns, jitter_min_ns, jitter_max_ns, jitter_avg_ns, jitter_med_ns,
                       jitter_std_dev_ns, jitter_var_ns, num_sent, num_requested, connection_stream_info))
BOOST_DESCRIBE_STRUCT(ZeptRttInfo, (), (time_ns, rtt_ns))
BOOST_DESCRIBE_STRUCT(ZeptRttTcpResult, (ZeptRttBaseResult), (rtts))
BOOST_DESCRIBE_STRUCT(ZeptRttUdpInfo, (), (time_ns, rtt_ns, l, o, i))
BOOST_DESCRIBE_STRUCT(ZeptRttUdpResult, (ZeptRttBaseResult), (rtts, packet_loss, num_lost, num_out_of_order))
BOOST_DESCRIBE_STRUCT(ZeptThroughputStreamResult, (), (time_ns, b))
BOOST_DESCRIBE_STRUCT(ZeptThroughputResult, (),
                      (relative_start_time_ns, duration_ns, pretest_duration_ns, bytes, bps, raw_data,
                       connection_stream_info))
BOOST_DESCRIBE_STRUCT(ZeptMeasurementResult, (), (rtt_tcp, rtt_udp, dl, ul))

// Each record takes only an object and reads its members one by one; a list
// or map holding one element that does not convert is absent as a whole
// (the optional member's extract catches the element's failure).
#define VYL_ZEPT_RECORD_READER(Record)                                                      \
    Record tag_invoke(boost::json::value_to_tag<Record>, const boost::json::value& value) { \
        return readDescribed<Record>(value);                                                \
    }

VYL_ZEPT_RECORD_READER(ZeptConnectionStreamInfoParameter)
VYL_ZEPT_RECORD_READER(ZeptConnectionStreamInfo)
VYL_ZEPT_RECORD_READER(ZeptRttInfo)
VYL_ZEPT_RECORD_READER(ZeptRttTcpResult)
VYL_ZEPT_RECORD_READER(ZeptRttUdpInfo)
VYL_ZEPT_RECORD_READER(ZeptRttUdpResult)
VYL_ZEPT_RECORD_READER(ZeptThroughputStreamResult)
VYL_ZEPT_RECORD_READER(ZeptThroughputResult)

#undef VYL_ZEPT_RECORD_READER

ZeptMeasurementResult tag_invoke(boost::json::value_to_tag<ZeptMeasurementResult>, const boost::json::value& value) {
    ZeptMeasurementResult result = readDescribed<ZeptMeasurementResult>(value);
    const boost::json::value* errors = value.as_object().if_contains("errors");
    if (errors != nullptr && errors->is_object()) {
        for (const auto& [key, text] : errors->get_object()) {
            if (text.is_string()) result.errors.emplace_back(std::string(key), std::string(text.get_string()));
        }
    }
    return result;
}

ZeptMeasurementResult readZeptMeasurementResult(const std::string& document) {
    return boost::json::value_to<ZeptMeasurementResult>(BoostJsonHelper::parse(document));
}

}  // namespace tervane::measurement_library
