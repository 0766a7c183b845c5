#include "tasks/SpeedResultConversion.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "dto/SubMeasurementResultDtos.h"
#include "helper/BoostJsonHelper.h"
#include "json/SpeedResultJson.h"
#include "shared/client/result/MeasurementResult.h"
#include "tasks/ZeptMeasurementResult.h"

namespace tervane::measurement_library {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VYL_FIXTURE_DIR) + "/results/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

VylTaskConfiguration speedConfiguration() {
    VylTaskConfiguration configuration;
    configuration.host = "speed.example.net";
    configuration.port = 8443;
    configuration.use_tls = true;
    return configuration;
}

VylTaskResult converted(const std::string& document, const VylTaskConfiguration& configuration = speedConfiguration()) {
    VylTaskResult result;
    convertSpeedResult(readZeptMeasurementResult(document), configuration, result);
    return result;
}

TEST(SpeedResultConversion, FullDocumentGivesTheGoldenSpeedSubResult) {
    const VylTaskResult result = converted(fixture("speed-test-result-document.json"));
    const SpeedMeasurementResult speed(&result);
    EXPECT_EQ(boost::json::parse(BoostJsonHelper::print(speed)),
              boost::json::parse(fixture("speed-result-from-document.json")));
    // Texts the report does not read.
    ASSERT_EQ(result.downloadInfos.size(), 1u);
    EXPECT_EQ(result.downloadInfos[0].bps, "100000000");
    EXPECT_EQ(result.downloadInfos[0].durationIncludingSlowStartNs, "13000000000");
    EXPECT_EQ(result.uploadInfos[0].bps, "50000000");
}

// The client's own writer and this reader agree: a lost ping, connections
// numbered past 9, a variance beyond the durations.
TEST(SpeedResultConversion, ReadsWhatTheClientWrites) {
    namespace client = shared::client::result;
    using std::chrono::nanoseconds;
    client::MeasurementResult written;
    client::RttUdpResult udp;
    udp.rtt_result = client::RttResult{client::PhaseDurationInfo{nanoseconds(5), nanoseconds(1500)}, 3, 3,
                                       std::nullopt, std::nullopt, std::nullopt};
    udp.packet_loss = 1.0F / 3.0F;
    udp.num_lost = 1;
    udp.num_out_of_order = 0;
    udp.rtts = std::vector<client::RttUdpInfo>{{client::RttInfo{nanoseconds(0), nanoseconds(700)}, false, false, 0},
                                               {std::nullopt, true, false, std::nullopt},
                                               {client::RttInfo{nanoseconds(20), nanoseconds(900)}, false, false, 1}};
    written.rtt_udp = udp;
    client::ThroughputResult dl;
    dl.duration_info = client::PhaseDurationInfo{nanoseconds(100), nanoseconds(1000)};
    dl.pretest_duration_ns = nanoseconds(300);
    dl.bytes = 5000;
    dl.bps = 40000;
    dl.raw_data = std::map<std::uint8_t, std::vector<client::ThroughputStreamResult>>{
        {2, {{nanoseconds(10), 100}}}, {10, {{nanoseconds(11), 110}, {nanoseconds(21), 220}}}};
    client::ConnectionStreamInfoParameter end{"127.0.0.1", 40001, "127.0.0.1", 8443};
    dl.connection_stream_info = std::vector<client::ConnectionStreamInfo>{{end, std::nullopt}};
    written.dl = dl;

    const VylTaskResult result = converted(client::to_json(written));
    ASSERT_TRUE(result.rttUdpInfo);
    const RttUdpInfo& rtt = *result.rttUdpInfo;
    EXPECT_EQ(rtt.numReceived, "2");
    EXPECT_EQ(rtt.numMissing, "1");
    EXPECT_EQ(rtt.numError, "0");
    EXPECT_EQ(rtt.numSent, "3");
    EXPECT_EQ(rtt.durationNs, "1500");
    EXPECT_EQ(rtt.numRequested, 3u);
    EXPECT_FLOAT_EQ(rtt.packetLoss, 1.0F / 3.0F);
    ASSERT_EQ(rtt.rtts.size(), 2u);
    EXPECT_EQ(rtt.rtts[1].relativeTimeNs, 20u);
    EXPECT_EQ(rtt.rtts[1].rttNs, 900u);
    EXPECT_EQ(rtt.rtts[1].i, 1u);
    EXPECT_FALSE(result.rttTcpInfo);

    ASSERT_EQ(result.downloadInfos.size(), 1u);
    EXPECT_EQ(result.downloadInfos[0].bytes, "5000");
    EXPECT_EQ(result.downloadInfos[0].relativeStartTimeNs, "100");
    EXPECT_EQ(result.downloadInfos[0].durationIncludingSlowStartNs, "1300");
    ASSERT_EQ(result.downloadStreamInfos.size(), 3u);
    EXPECT_EQ(result.downloadStreamInfos[0].streamId, 10);
    EXPECT_EQ(result.downloadStreamInfos[1].bytes, "220");
    EXPECT_EQ(result.downloadStreamInfos[2].streamId, 2);
    ASSERT_EQ(result.downloadConnectionStreamInfos.size(), 1u);
    EXPECT_EQ(result.downloadConnectionStreamInfos[0].client->local_port, 40001);
    EXPECT_FALSE(result.downloadConnectionStreamInfos[0].server);
    EXPECT_TRUE(result.uploadInfos.empty());
}

struct DocumentCase {
    const char* name;
    const char* document;
    std::function<void(const VylTaskResult&)> check;
};

const VylTaskResult& noOwnFigures(const VylTaskResult& r) {
    EXPECT_FALSE(r.rttTcpInfo);
    EXPECT_FALSE(r.rttUdpInfo);
    EXPECT_TRUE(r.downloadInfos.empty());
    EXPECT_TRUE(r.uploadInfos.empty());
    EXPECT_TRUE(r.downloadStreamInfos.empty());
    EXPECT_TRUE(r.rttConnectionStreamInfos.empty());
    return r;
}

TEST(SpeedResultConversion, ExampleDocuments) {
    const DocumentCase cases[] = {
        {"empty document: only the server's fields", "{}",
         [](const VylTaskResult& r) {
             noOwnFigures(r);
             EXPECT_EQ(r.address, "speed.example.net");
             EXPECT_EQ(r.port, "8443");
             EXPECT_EQ(r.encrypted, "1");
             EXPECT_FALSE(r.downloadTraffic || r.totalTraffic || r.uploadTraffic);
         }},
        {"null parts are absent parts", R"({"rtt_tcp": null, "rtt_udp": null, "dl": null, "ul": null})",
         [](const VylTaskResult& r) { noOwnFigures(r); }},
        {"parts of another kind are absent", R"({"rtt_tcp": [], "rtt_udp": 3, "dl": "x", "ul": true})",
         [](const VylTaskResult& r) { noOwnFigures(r); }},
        {"unknown members are ignored", R"({"future": {"x": 1}, "dl": {"bytes": 1, "extra": [1]}})",
         [](const VylTaskResult& r) { EXPECT_EQ(r.downloadInfos.at(0).bytes, "1"); }},
        {"bps as an integral floating-point number", R"({"dl": {"bps": 1.5e6}})",
         [](const VylTaskResult& r) { EXPECT_EQ(r.downloadInfos.at(0).bps, "1500000"); }},
        {"bps with a fraction", R"({"dl": {"bps": 12.5}})",
         [](const VylTaskResult& r) { EXPECT_EQ(r.downloadInfos.at(0).bps, ""); }},
        {"negative bps", R"({"dl": {"bps": -1}})",
         [](const VylTaskResult& r) { EXPECT_EQ(r.downloadInfos.at(0).bps, ""); }},
        {"bps as a string", R"({"dl": {"bps": "1000"}})",
         [](const VylTaskResult& r) { EXPECT_EQ(r.downloadInfos.at(0).bps, ""); }},
        {"largest unsigned 64-bit count", R"({"dl": {"bytes": 18446744073709551615}})",
         [](const VylTaskResult& r) { EXPECT_EQ(r.downloadInfos.at(0).bytes, "18446744073709551615"); }},
        {"2^64 as a floating-point number is out of range", R"({"dl": {"bytes": 1.8446744073709552e19}})",
         [](const VylTaskResult& r) { EXPECT_EQ(r.downloadInfos.at(0).bytes, ""); }},
        {"32-bit count out of range", R"({"rtt_tcp": {"num_sent": 4294967296, "num_requested": 4294967295}})",
         [](const VylTaskResult& r) {
             EXPECT_EQ(r.rttTcpInfo->numSent, "");
             EXPECT_EQ(r.rttTcpInfo->numRequested, 4294967295u);
         }},
        {"port out of the 16-bit range",
         R"({"dl": {"connection_stream_info": [{"client": {"local_port": 70000, "remote_port": 443}}]}})",
         [](const VylTaskResult& r) {
             ASSERT_EQ(r.downloadConnectionStreamInfos.size(), 1u);
             EXPECT_FALSE(r.downloadConnectionStreamInfos[0].client->local_port);
             EXPECT_EQ(r.downloadConnectionStreamInfos[0].client->remote_port, 443);
         }},
        {"duration without pretest duration", R"({"ul": {"duration_ns": 10}})",
         [](const VylTaskResult& r) {
             EXPECT_EQ(r.uploadInfos.at(0).durationNs, "10");
             EXPECT_EQ(r.uploadInfos.at(0).durationIncludingSlowStartNs, "");
             EXPECT_EQ(r.uploadInfos.at(0).requestedNumStreams, "");
         }},
        {"TCP pings: every entry received, complete ones listed",
         R"({"rtt_tcp": {"rtts": [{"time_ns": 1, "rtt_ns": 10}, {"time_ns": 2}, {"time_ns": 3, "rtt_ns": 30}]}})",
         [](const VylTaskResult& r) {
             EXPECT_EQ(r.rttTcpInfo->numReceived, "3");
             ASSERT_EQ(r.rttTcpInfo->rtts.size(), 2u);
             EXPECT_EQ(r.rttTcpInfo->rtts[1].relativeTimeNs, 3u);
             EXPECT_EQ(r.rttTcpInfo->rtts[1].rttNs, 30u);
             EXPECT_EQ(r.rttTcpInfo->numError, "");
             EXPECT_EQ(r.rttTcpInfo->numMissing, "");
         }},
        {"TCP result without pings", R"({"rtt_tcp": {"rtt_avg_ns": 5}})",
         [](const VylTaskResult& r) {
             EXPECT_EQ(r.rttTcpInfo->numReceived, "");
             EXPECT_EQ(r.rttTcpInfo->averageNs, "5");
             EXPECT_EQ(r.rttTcpInfo->rttAvgNs, 5u);
         }},
        {"UDP pings lost and out of order",
         R"({"rtt_udp": {"rtts": [{"time_ns": 1, "rtt_ns": 10, "i": 0}, {"time_ns": 2, "rtt_ns": 20, "l": true},
                                  {"time_ns": 3, "rtt_ns": 30, "o": true, "i": 2}, {"time_ns": 4}]}})",
         [](const VylTaskResult& r) {
             const RttUdpInfo& u = *r.rttUdpInfo;
             EXPECT_EQ(u.numMissing, "1");
             EXPECT_EQ(u.numError, "1");
             EXPECT_EQ(u.numReceived, "2");
             ASSERT_EQ(u.rtts.size(), 3u);
             EXPECT_EQ(u.rtts[1].l, true);
             EXPECT_FALSE(u.rtts[1].i);
             EXPECT_EQ(u.rtts[2].o, true);
             EXPECT_FALSE(u.rtts[2].l);
             EXPECT_EQ(u.rtts[2].i, 2u);
         }},
        {"a lost UDP ping as the client writes it", R"({"rtt_udp": {"rtts": [{"l": true}, {"time_ns": 5, "rtt_ns": 6}]}})",
         [](const VylTaskResult& r) {
             EXPECT_EQ(r.rttUdpInfo->numMissing, "1");
             EXPECT_EQ(r.rttUdpInfo->numReceived, "1");
             EXPECT_EQ(r.rttUdpInfo->rtts.size(), 1u);
         }},
        {"UDP result without pings", R"({"rtt_udp": {"num_sent": 0}})",
         [](const VylTaskResult& r) {
             const RttUdpInfo& u = *r.rttUdpInfo;
             EXPECT_EQ(u.numReceived, "0");
             EXPECT_EQ(u.numError, "0");
             EXPECT_EQ(u.numMissing, "0");
             EXPECT_EQ(u.numSent, "0");
             EXPECT_EQ(u.packetLoss, 0.0F);
             EXPECT_EQ(u.numLost, 0u);
         }},
        {"packet loss from an integer", R"({"rtt_udp": {"packet_loss": 1, "num_lost": 7, "num_out_of_order": 2}})",
         [](const VylTaskResult& r) {
             EXPECT_EQ(r.rttUdpInfo->packetLoss, 1.0F);
             EXPECT_EQ(r.rttUdpInfo->numLost, 7u);
             EXPECT_EQ(r.rttUdpInfo->numOutOfOrder, 2u);
         }},
        {"a flag of another kind is absent", R"({"rtt_udp": {"rtts": [{"time_ns": 1, "rtt_ns": 2, "l": 1}]}})",
         [](const VylTaskResult& r) {
             EXPECT_FALSE(r.rttUdpInfo->rtts.at(0).l);
             EXPECT_EQ(r.rttUdpInfo->numReceived, "1");
         }},
        {"the UDP phase's connection is not reported",
         R"({"rtt_udp": {"connection_stream_info": [{"client": {"local_port": 1}}]}})",
         [](const VylTaskResult& r) {
             EXPECT_TRUE(r.rttUdpInfo);
             EXPECT_TRUE(r.rttConnectionStreamInfos.empty());
         }},
        {"stream keys in text order", R"({"dl": {"raw_data": {"2": [{"time_ns": 1, "b": 2}],
                                                              "10": [{"time_ns": 3, "b": 4}, {"time_ns": 5}]}}})",
         [](const VylTaskResult& r) {
             ASSERT_EQ(r.downloadStreamInfos.size(), 2u);
             EXPECT_EQ(r.downloadStreamInfos[0].streamId, 10);
             EXPECT_EQ(r.downloadStreamInfos[0].bytes, "4");
             EXPECT_EQ(r.downloadStreamInfos[0].relativeTimeNs, "3");
             EXPECT_EQ(r.downloadStreamInfos[1].streamId, 2);
         }},
        {"a stream key read as its leading number", R"({"ul": {"raw_data": {" 7abc": [{"time_ns": 1, "b": 2}]}}})",
         [](const VylTaskResult& r) { EXPECT_EQ(r.uploadStreamInfos.at(0).streamId, 7); }},
        {"a stream list with a non-object sample drops the whole map",
         R"({"dl": {"raw_data": {"0": [{"time_ns": 1, "b": 2}], "1": [3]}, "bytes": 9}})",
         [](const VylTaskResult& r) {
             EXPECT_TRUE(r.downloadStreamInfos.empty());
             EXPECT_EQ(r.downloadInfos.at(0).bytes, "9");
         }},
        {"a connection list with a non-object element is absent",
         R"({"dl": {"connection_stream_info": [{"client": {"local_port": 1}}, 5]}})",
         [](const VylTaskResult& r) {
             EXPECT_EQ(r.downloadInfos.size(), 1u);
             EXPECT_TRUE(r.downloadConnectionStreamInfos.empty());
         }},
        {"a connection list with a null element is absent",
         R"({"ul": {"connection_stream_info": [null, {"client": {"local_port": 1}}]}})",
         [](const VylTaskResult& r) { EXPECT_TRUE(r.uploadConnectionStreamInfos.empty()); }},
        {"connections with neither end are skipped",
         R"({"rtt_tcp": {"connection_stream_info": [{"client": null, "server": null}, {},
                                                    {"server": {"remote_ip": "10.0.0.2"}}]}})",
         [](const VylTaskResult& r) {
             ASSERT_EQ(r.rttConnectionStreamInfos.size(), 1u);
             EXPECT_FALSE(r.rttConnectionStreamInfos[0].client);
             EXPECT_EQ(r.rttConnectionStreamInfos[0].server->remote_ip, "10.0.0.2");
             EXPECT_FALSE(r.rttConnectionStreamInfos[0].server->local_ip);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(converted(c.document));
    }
}

TEST(SpeedResultConversion, ServerFieldsComeFromTheConfiguration) {
    VylTaskConfiguration plain = speedConfiguration();
    plain.use_tls = false;
    plain.port = 443;
    const VylTaskResult result = converted("{}", plain);
    EXPECT_EQ(result.encrypted, "0");
    EXPECT_EQ(result.port, "443");
    plain.port = 65535;
    EXPECT_EQ(converted("{}", plain).port, "65535") << "the whole port, nothing cut";
}

TEST(SpeedResultConversion, DocumentsThatFail) {
    const struct {
        const char* name;
        const char* document;
    } cases[] = {
        {"not JSON", "{"},
        {"root an array", "[]"},
        {"root a number", "3"},
        {"root null", "null"},
        {"stream key not a number", R"({"dl": {"raw_data": {"x": []}}})"},
        {"stream key beyond 32 bits", R"({"ul": {"raw_data": {"4294967296": []}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_ANY_THROW(converted(c.document));
    }
}

}  // namespace
}  // namespace tervane::measurement_library
