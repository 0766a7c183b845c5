#include "json/SpeedResultJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dto/SubMeasurementResultDtos.h"
#include "helper/BoostJsonHelper.h"
#include "tasks/VylTaskResult.h"

namespace tervane::measurement_library {
namespace {

ThroughputInfo throughput(std::string bytes, std::string durationNs, std::string relativeStartTimeNs) {
    ThroughputInfo info;
    info.bytes = std::move(bytes);
    info.durationNs = std::move(durationNs);
    info.relativeStartTimeNs = std::move(relativeStartTimeNs);
    return info;
}

ConnectionStreamInfoParameter endPoint(std::optional<std::string> localIp, std::optional<uint16_t> localPort,
                                       std::optional<std::string> remoteIp, std::optional<uint16_t> remotePort) {
    ConnectionStreamInfoParameter parameter;
    parameter.local_ip = std::move(localIp);
    parameter.local_port = localPort;
    parameter.remote_ip = std::move(remoteIp);
    parameter.remote_port = remotePort;
    return parameter;
}

ConnectionStreamInfoDto stream(std::optional<ConnectionStreamInfoParameter> client,
                               std::optional<ConnectionStreamInfoParameter> server) {
    ConnectionStreamInfoDto info;
    info.client = std::move(client);
    info.server = std::move(server);
    return info;
}

// A speed test that ran every phase, as the speed task hands it over.
VylTaskResult fixture() {
    VylTaskResult result;
    result.objective_task_type = "NATIVE_VYL";
    result.address = "speed.example.net";
    result.port = "443";
    result.encrypted = "1";

    RttTcpInfo tcp;
    tcp.durationNs = "2000000000";
    tcp.averageNs = "15000000";
    tcp.medianNs = "14000000";
    tcp.minNs = "10000000";
    tcp.maxNs = "30000000";
    tcp.standardDeviationNs = "5000000";
    tcp.numSent = "10";
    tcp.numReceived = "10";
    tcp.numRequested = 10;
    tcp.rttMinNs = 10000000;
    tcp.jitterAvgNs = 700000;
    tcp.rtts = {{100, 15000000}, {200, 14000000}};
    result.rttTcpInfo = tcp;

    RttUdpInfo udp;
    udp.durationNs = "1500000000";
    udp.averageNs = "12000000";
    udp.medianNs = "11000000";
    udp.minNs = "9000000";
    udp.maxNs = "20000000";
    udp.standardDeviationNs = "3000000";
    udp.numSent = "3";
    udp.numReceived = "2";
    udp.numError = "0";
    udp.numMissing = "1";
    udp.rttVarNs = 9000000000000ULL;
    udp.rtts = {{10, 12000000, false, false, 0U}, {20, 0, true, std::nullopt, 1U}};
    udp.packetLoss = 0.25F;
    udp.numLost = 1;
    udp.numOutOfOrder = 0;
    result.rttUdpInfo = udp;

    // Only the last entry of each list counts.
    result.downloadInfos = {throughput("1", "1", "1"),
                            throughput("125000000", "10000000000", "3000000000")};
    result.uploadInfos = {throughput("62500000", "10000000000", "16000000000")};
    result.downloadStreamInfos = {{"1000", "100000000", 0}, {"2000", "200000000", 0}, {"1500", "100000000", 1}};
    result.uploadStreamInfos = {{"500", "100000000", 0}};

    result.rttConnectionStreamInfos = {stream(endPoint("192.168.1.10", 50000, "203.0.113.5", 443), std::nullopt)};
    result.downloadConnectionStreamInfos = {
        stream(endPoint("192.168.1.10", 50001, "203.0.113.5", 443), endPoint("203.0.113.5", 443, "198.51.100.7", 50001)),
        stream(std::nullopt, endPoint(std::nullopt, std::nullopt, "198.51.100.7", 50002))};
    result.uploadConnectionStreamInfos = {
        stream(endPoint("192.168.1.10", 50003, std::nullopt, std::nullopt), std::nullopt)};

    result.totalTraffic = InterfaceTraffic{900, 160000000};
    result.downloadTraffic = InterfaceTraffic{std::nullopt, 130000000};
    return result;
}

constexpr const char* golden = R"({
  "deserialize_type": "speed_result",
  "status": "FINISHED",
  "relative_start_time_ns": 0,
  "relative_end_time_ns": 26000000000,
  "bytes_download": 125000000,
  "bytes_upload": 62500000,
  "duration_rtt_ns": 1500000000,
  "duration_rtt_tcp_ns": 2000000000,
  "duration_download_ns": 10000000000,
  "duration_upload_ns": 10000000000,
  "relative_start_time_download_ns": 3000000000,
  "relative_start_time_upload_ns": 16000000000,
  "download_raw_data": [
    {"stream_id": 0, "relative_time_ns": 100000000, "bytes": 1000, "bytes_including_slow_start": 0},
    {"stream_id": 0, "relative_time_ns": 200000000, "bytes": 2000, "bytes_including_slow_start": 0},
    {"stream_id": 1, "relative_time_ns": 100000000, "bytes": 1500, "bytes_including_slow_start": 0}
  ],
  "upload_raw_data": [
    {"stream_id": 0, "relative_time_ns": 100000000, "bytes": 500, "bytes_including_slow_start": 0}
  ],
  "rtt_info": {
    "packet_size": 0, "num_missing": 1, "num_error": 0, "num_received": 2, "num_sent": 3,
    "average_ns": 12000000, "median_ns": 11000000, "min_ns": 9000000, "max_ns": 20000000,
    "standard_deviation_ns": 3000000,
    "rtt_var_ns": 9000000000000,
    "rtts": [
      {"rtt_ns": 12000000, "relative_time_ns": 10, "l": false, "o": false, "i": 0},
      {"rtt_ns": 0, "relative_time_ns": 20, "l": true, "i": 1}
    ],
    "packet_loss": 0.25, "num_lost": 1, "num_out_of_order": 0
  },
  "rtt_tcp_info": {
    "packet_size": 0, "num_missing": 0, "num_error": 0, "num_received": 10, "num_sent": 10,
    "average_ns": 15000000, "median_ns": 14000000, "min_ns": 10000000, "max_ns": 30000000,
    "standard_deviation_ns": 5000000,
    "requested_num_packets": 10, "rtt_min_ns": 10000000, "jitter_avg_ns": 700000,
    "rtts": [
      {"rtt_ns": 15000000, "relative_time_ns": 100},
      {"rtt_ns": 14000000, "relative_time_ns": 200}
    ]
  },
  "connection_info": {
    "address": "speed.example.net",
    "port": 443,
    "encrypted": true,
    "requested_num_streams_download": 4,
    "requested_num_streams_upload": 4,
    "actual_num_streams_download": 4,
    "actual_num_streams_upload": 4,
    "agent_interface_total_traffic": {"bytes_rx": 160000000, "bytes_tx": 900},
    "agent_interface_download_measurement_traffic": {"bytes_rx": 130000000, "bytes_tx": 0},
    "rtt_stream_info": [
      {"client": {"local_ip": "192.168.1.10", "local_port": 50000, "remote_ip": "203.0.113.5", "remote_port": 443}}
    ],
    "download_stream_info": [
      {"client": {"local_ip": "192.168.1.10", "local_port": 50001, "remote_ip": "203.0.113.5", "remote_port": 443},
       "server": {"local_ip": "203.0.113.5", "local_port": 443, "remote_ip": "198.51.100.7", "remote_port": 50001}},
      {"server": {"remote_ip": "198.51.100.7", "remote_port": 50002}}
    ],
    "upload_stream_info": [
      {"client": {"local_ip": "192.168.1.10", "local_port": 50003}}
    ]
  }
})";

boost::json::value written(const SpeedMeasurementResult& result) {
    return boost::json::parse(BoostJsonHelper::print(result));
}

std::vector<std::string> keysOf(const boost::json::value& value) {
    std::vector<std::string> keys;
    for (const auto& member : value.as_object()) {
        keys.emplace_back(member.key());
    }
    return keys;
}

TEST(SpeedResultJson, FullSpeedTestMatchesTheGoldenDocument) {
    const VylTaskResult result = fixture();
    EXPECT_EQ(written(SpeedMeasurementResult(&result)), boost::json::parse(golden));
}

TEST(SpeedResultJson, KeysFollowTheDocumentOrder) {
    const VylTaskResult result = fixture();
    const boost::json::value value = written(SpeedMeasurementResult(&result));
    EXPECT_EQ(keysOf(value),
              (std::vector<std::string>{"deserialize_type", "status", "relative_start_time_ns", "relative_end_time_ns",
                                        "bytes_download", "bytes_upload", "duration_rtt_ns", "duration_rtt_tcp_ns",
                                        "duration_download_ns", "duration_upload_ns",
                                        "relative_start_time_download_ns", "relative_start_time_upload_ns",
                                        "download_raw_data", "upload_raw_data", "rtt_info", "rtt_tcp_info",
                                        "connection_info"}));
    // The traffic is held total, download, upload and written total, upload, download.
    VylTaskResult withUpload = result;
    withUpload.uploadTraffic = InterfaceTraffic{1, 2};
    EXPECT_EQ(keysOf(written(SpeedMeasurementResult(&withUpload)).at("connection_info")),
              (std::vector<std::string>{"address", "port", "encrypted", "requested_num_streams_download",
                                        "requested_num_streams_upload", "actual_num_streams_download",
                                        "actual_num_streams_upload", "agent_interface_total_traffic",
                                        "agent_interface_upload_measurement_traffic",
                                        "agent_interface_download_measurement_traffic", "rtt_stream_info",
                                        "download_stream_info", "upload_stream_info"}));
    EXPECT_EQ(keysOf(value.at("rtt_info")),
              (std::vector<std::string>{"packet_size", "num_missing", "num_error", "num_received", "num_sent",
                                        "average_ns", "median_ns", "min_ns", "max_ns", "standard_deviation_ns",
                                        "rtt_var_ns", "rtts", "packet_loss", "num_lost", "num_out_of_order"}));
    EXPECT_EQ(BoostJsonHelper::print(stream(endPoint("a", 1, "b", 2), endPoint(std::nullopt, 3, "c", std::nullopt))),
              R"({"client":{"local_ip":"a","local_port":1,"remote_ip":"b","remote_port":2},"server":{"local_port":3,"remote_ip":"c"}})");
}

TEST(SpeedResultJson, WithoutResultOnlyTheTypeIsWritten) {
    EXPECT_EQ(BoostJsonHelper::print(SpeedMeasurementResult(nullptr)),
              R"({"deserialize_type":"speed_result","download_raw_data":[],"upload_raw_data":[],"rtt_info":null,"rtt_tcp_info":null})");
}

struct EdgeCase {
    const char* name;
    std::function<void(VylTaskResult&)> change;
    std::function<void(const boost::json::object& speed, const boost::json::object& connection)> check;
};

TEST(SpeedResultJson, TextsThatAreNoNumbersOnlyLeaveTheirMember) {
    const EdgeCase cases[] = {
        {"empty download list gives no download keys at all",
         [](VylTaskResult& r) {
             r.downloadInfos.clear();
             r.downloadStreamInfos.clear();
         },
         [](const auto& speed, const auto& connection) {
             for (const char* key : {"bytes_download", "bytes_download_including_slow_start", "duration_download_ns",
                                     "relative_start_time_download_ns"}) {
                 EXPECT_FALSE(speed.contains(key)) << key;
             }
             for (const char* key :
                  {"requested_num_streams_download", "actual_num_streams_download", "download_stream_info"}) {
                 EXPECT_FALSE(connection.contains(key)) << key;
             }
             EXPECT_EQ(speed.at("download_raw_data"), boost::json::array());
         }},
        {"stream counts that are given are taken",
         [](VylTaskResult& r) {
             r.downloadInfos.back().requestedNumStreams = "8";
             r.downloadInfos.back().actualNumStreams = "six";
         },
         [](const auto&, const auto& connection) {
             EXPECT_EQ(connection.at("requested_num_streams_download"), 8);
             EXPECT_EQ(connection.at("actual_num_streams_download"), 4);
         }},
        {"bytes with letters after the digits give the leading number",
         [](VylTaskResult& r) { r.downloadInfos.back().bytes = " 123abc"; },
         [](const auto& speed, const auto&) { EXPECT_EQ(speed.at("bytes_download"), 123U); }},
        {"empty bytes leave the key out",
         [](VylTaskResult& r) { r.downloadInfos.back().bytes = ""; },
         [](const auto& speed, const auto&) { EXPECT_FALSE(speed.contains("bytes_download")); }},
        {"slow-start bytes are written when the engine gives them",
         [](VylTaskResult& r) { r.uploadInfos.back().bytesIncludingSlowStart = "70000000"; },
         [](const auto& speed, const auto&) { EXPECT_EQ(speed.at("bytes_upload_including_slow_start"), 70000000U); }},
        {"upload start without duration gives no end time",
         [](VylTaskResult& r) { r.uploadInfos.back().durationNs = ""; },
         [](const auto& speed, const auto&) {
             EXPECT_FALSE(speed.contains("relative_end_time_ns"));
             EXPECT_FALSE(speed.contains("duration_upload_ns"));
             EXPECT_EQ(speed.at("relative_start_time_upload_ns"), 16000000000U);
             EXPECT_EQ(speed.at("relative_start_time_ns"), 0U);
         }},
        {"a negative text is stored unchanged as unsigned",
         [](VylTaskResult& r) { r.downloadInfos.back().durationNs = "-1"; },
         [](const auto& speed, const auto&) { EXPECT_EQ(speed.at("duration_download_ns"), 18446744073709551615ULL); }},
        {"no RTT UDP phase",
         [](VylTaskResult& r) { r.rttUdpInfo.reset(); },
         [](const auto& speed, const auto&) {
             EXPECT_TRUE(speed.at("rtt_info").is_null());
             EXPECT_FALSE(speed.contains("duration_rtt_ns"));
         }},
        {"no RTT TCP phase",
         [](VylTaskResult& r) { r.rttTcpInfo.reset(); },
         [](const auto& speed, const auto& connection) {
             EXPECT_TRUE(speed.at("rtt_tcp_info").is_null());
             EXPECT_FALSE(speed.contains("duration_rtt_tcp_ns"));
             EXPECT_FALSE(connection.contains("rtt_stream_info"));
         }},
        {"a negative RTT UDP duration counts as 0",
         [](VylTaskResult& r) { r.rttUdpInfo->durationNs = "-5"; },
         [](const auto& speed, const auto&) { EXPECT_EQ(speed.at("duration_rtt_ns"), 0U); }},
        {"an RTT UDP duration that is no number leaves the key out",
         [](VylTaskResult& r) { r.rttUdpInfo->durationNs = "n/a"; },
         [](const auto& speed, const auto&) {
             EXPECT_FALSE(speed.contains("duration_rtt_ns"));
             EXPECT_TRUE(speed.at("rtt_info").is_object());
         }},
        {"RTT statistics that are no numbers stay 0",
         [](VylTaskResult& r) {
             r.rttTcpInfo->averageNs = "";
             r.rttTcpInfo->numSent = "x";
         },
         [](const auto& speed, const auto&) {
             EXPECT_EQ(speed.at("rtt_tcp_info").at("average_ns"), 0U);
             EXPECT_EQ(speed.at("rtt_tcp_info").at("num_sent"), 0);
             EXPECT_EQ(speed.at("rtt_tcp_info").at("median_ns"), 14000000U);
         }},
        {"a raw sample whose bytes fail is still listed",
         [](VylTaskResult& r) { r.downloadStreamInfos[1].bytes = "lots"; },
         [](const auto& speed, const auto&) {
             const auto& samples = speed.at("download_raw_data").as_array();
             ASSERT_EQ(samples.size(), 3U);
             EXPECT_EQ(samples[1].at("bytes"), 0U);
             EXPECT_EQ(samples[1].at("relative_time_ns"), 200000000U);
         }},
        {"received count absent gives bytes_rx 0",
         [](VylTaskResult& r) { r.totalTraffic = InterfaceTraffic{5, std::nullopt}; },
         [](const auto&, const auto& connection) {
             EXPECT_EQ(connection.at("agent_interface_total_traffic"), boost::json::parse(R"({"bytes_rx":0,"bytes_tx":5})"));
             EXPECT_FALSE(connection.contains("agent_interface_upload_measurement_traffic"));
         }},
        {"empty server host is still written, a port that is no number is not",
         [](VylTaskResult& r) {
             r.address = "";
             r.port = "https";
         },
         [](const auto&, const auto& connection) {
             EXPECT_EQ(connection.at("address"), "");
             EXPECT_FALSE(connection.contains("port"));
         }},
        {"unencrypted", [](VylTaskResult& r) { r.encrypted = "0"; },
         [](const auto&, const auto& connection) { EXPECT_EQ(connection.at("encrypted"), false); }},
        {"an encryption flag that is no number leaves the key out",
         [](VylTaskResult& r) { r.encrypted = ""; },
         [](const auto&, const auto& connection) { EXPECT_FALSE(connection.contains("encrypted")); }},
        {"empty stream lists after a phase are written as empty lists",
         [](VylTaskResult& r) { r.uploadConnectionStreamInfos.clear(); },
         [](const auto&, const auto& connection) { EXPECT_EQ(connection.at("upload_stream_info"), boost::json::array()); }},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        VylTaskResult result = fixture();
        c.change(result);
        const boost::json::value value = written(SpeedMeasurementResult(&result));
        c.check(value.as_object(), value.at("connection_info").as_object());
    }
}

}  // namespace
}  // namespace tervane::measurement_library
