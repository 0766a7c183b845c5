#include "json/SpeedResultJson.h"

#include <boost/describe/class.hpp>

#include "helper/BoostJsonHelper.h"

namespace tervane::measurement_library {

// Descriptor order is key order, which is not always declaration order.
BOOST_DESCRIBE_STRUCT(SubMeasurementResult, (),
                      (deserialize_type, status, relative_start_time_ns, relative_end_time_ns))
BOOST_DESCRIBE_STRUCT(SpeedMeasurementResult, (SubMeasurementResult),
                      (bytes_download, bytes_download_including_slow_start, bytes_upload,
                       bytes_upload_including_slow_start, duration_rtt_ns, duration_rtt_tcp_ns, duration_download_ns,
                       duration_upload_ns, relative_start_time_download_ns, relative_start_time_upload_ns,
                       download_raw_data, upload_raw_data, rtt_info, rtt_tcp_info, connection_info))
BOOST_DESCRIBE_STRUCT(SpeedMeasurementRawDataItemDto, (),
                      (stream_id, relative_time_ns, bytes, bytes_including_slow_start))
BOOST_DESCRIBE_STRUCT(RttInfoDto, (),
                      (packet_size, num_missing, num_error, num_received, num_sent, average_ns, median_ns, min_ns,
                       max_ns, standard_deviation_ns, requested_num_packets, rtt_min_ns, rtt_max_ns, rtt_avg_ns,
                       rtt_med_ns, rtt_std_dev_ns, rtt_var_ns, jitter_min_ns, jitter_max_ns, jitter_avg_ns,
                       jitter_med_ns, jitter_std_dev_ns, jitter_var_ns))
BOOST_DESCRIBE_STRUCT(RttDto, (), (rtt_ns, relative_time_ns))
BOOST_DESCRIBE_STRUCT(RttTcpInfoDto, (RttInfoDto), (rtts))
BOOST_DESCRIBE_STRUCT(RttUdpDto, (), (rtt_ns, relative_time_ns, l, o, i))
BOOST_DESCRIBE_STRUCT(RttUdpInfoDto, (RttInfoDto), (rtts, packet_loss, num_lost, num_out_of_order))
BOOST_DESCRIBE_STRUCT(TrafficDto, (), (bytes_rx, bytes_tx))
BOOST_DESCRIBE_STRUCT(ConnectionInfoDto, (),
                      (address, port, encrypted, requested_num_streams_download, requested_num_streams_upload,
                       actual_num_streams_download, actual_num_streams_upload, agent_interface_total_traffic,
                       agent_interface_upload_measurement_traffic, agent_interface_download_measurement_traffic,
                       rtt_stream_info, download_stream_info, upload_stream_info))
BOOST_DESCRIBE_STRUCT(ConnectionStreamInfoParameter, (), (local_ip, local_port, remote_ip, remote_port))
BOOST_DESCRIBE_STRUCT(ConnectionStreamInfoDto, (), (client, server))

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const SpeedMeasurementResult& result) {
    writeDescribed(value, result);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const SpeedMeasurementRawDataItemDto& item) {
    writeDescribed(value, item);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const RttTcpInfoDto& info) {
    writeDescribed(value, info);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const RttUdpInfoDto& info) {
    writeDescribed(value, info);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const RttDto& rtt) {
    writeDescribed(value, rtt);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const RttUdpDto& rtt) {
    writeDescribed(value, rtt);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const TrafficDto& traffic) {
    writeDescribed(value, traffic);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ConnectionInfoDto& info) {
    writeDescribed(value, info);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ConnectionStreamInfoDto& info) {
    writeDescribed(value, info);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const ConnectionStreamInfoParameter& parameter) {
    writeDescribed(value, parameter);
}

}  // namespace tervane::measurement_library
