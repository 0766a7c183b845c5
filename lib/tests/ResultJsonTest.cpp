#include <gtest/gtest.h>

#include <limits>

#include "shared/client/result/MeasurementResult.h"

namespace {

using namespace std::chrono_literals;
using namespace shared::client::result;

Statistics stats(shared::Duration min, shared::Duration max, shared::Duration avg, shared::Duration med,
                 shared::Duration std_dev, std::uint64_t var) {
    return Statistics{min, max, avg, med, std_dev, var};
}

MeasurementResult fullResult() {
    MeasurementResult result;

    RttResult tcpBase;
    tcpBase.duration_info = PhaseDurationInfo{1s, 2s};
    tcpBase.num_requested = 20;
    tcpBase.num_sent = 2;
    tcpBase.rtt_stats = stats(1ms, 3ms, 2ms, 2ms, 1ms, 1'000'000'000'000u);
    tcpBase.jitter_stats = stats(2ms, 2ms, 2ms, 2ms, 0ns, 0);
    tcpBase.connection_stream_info = std::vector<ConnectionStreamInfo>{{
        ConnectionStreamInfoParameter{"192.168.1.10", 50123, "203.0.113.5", 443},
        ConnectionStreamInfoParameter{"203.0.113.5", 443, "198.51.100.7", 50123},
    }};
    result.rtt_tcp = RttTcpResult{tcpBase, std::vector<RttInfo>{{0ns, 1ms}, {10ms, 3ms}}};

    RttResult udpBase;
    udpBase.duration_info = PhaseDurationInfo{3s, 500ms};
    udpBase.num_requested = 4;
    udpBase.num_sent = 4;
    udpBase.rtt_stats = stats(2ms, 4ms, 3ms, 3ms, 816496ns, 666'666'666'666u);
    result.rtt_udp = RttUdpResult{
        udpBase,
        0.25f,
        1u,
        2u,
        std::vector<RttUdpInfo>{
            {RttInfo{0ns, 2ms}, false, false, 0u},
            {RttInfo{10ms, 4ms}, false, true, 2u},
            {RttInfo{20ms, 3ms}, false, true, 1u},
            {std::nullopt, true, false, std::nullopt},
        },
    };

    ThroughputResult dl;
    dl.duration_info = PhaseDurationInfo{4s, 10s};
    dl.pretest_duration_ns = 3s;
    dl.bytes = 125'000'000;
    dl.bps = 100'000'000;
    dl.raw_data = std::map<std::uint8_t, std::vector<ThroughputStreamResult>>{
        {1, {{100ms, 900}}},
        {0, {{100ms, 1000}, {200ms, 2500}}},
    };
    dl.connection_stream_info = std::vector<ConnectionStreamInfo>{
        {ConnectionStreamInfoParameter{"::1", std::nullopt, std::nullopt, 6142}, std::nullopt},
    };
    result.dl = dl;

    ThroughputResult ul;
    ul.duration_info = PhaseDurationInfo{15s, std::nullopt};
    ul.bytes = 5;
    result.ul = ul;
    return result;
}

TEST(ResultJsonTest, FullDocumentMatchesGoldenText) {
    const std::string golden =
        R"({"rtt_tcp":{"relative_start_time_ns":1000000000,"duration_ns":2000000000,"num_requested":20,"num_sent":2,)"
        R"("rtt_min_ns":1000000,"rtt_max_ns":3000000,"rtt_avg_ns":2000000,"rtt_med_ns":2000000,)"
        R"("rtt_std_dev_ns":1000000,"rtt_var_ns":1000000000000,)"
        R"("jitter_min_ns":2000000,"jitter_max_ns":2000000,"jitter_avg_ns":2000000,"jitter_med_ns":2000000,)"
        R"("jitter_std_dev_ns":0,"jitter_var_ns":0,)"
        R"("connection_stream_info":[{"client":{"local_ip":"192.168.1.10","local_port":50123,)"
        R"("remote_ip":"203.0.113.5","remote_port":443},"server":{"local_ip":"203.0.113.5","local_port":443,)"
        R"("remote_ip":"198.51.100.7","remote_port":50123}}],)"
        R"("rtts":[{"time_ns":0,"rtt_ns":1000000},{"time_ns":10000000,"rtt_ns":3000000}]},)"
        R"("rtt_udp":{"relative_start_time_ns":3000000000,"duration_ns":500000000,"num_requested":4,"num_sent":4,)"
        R"("rtt_min_ns":2000000,"rtt_max_ns":4000000,"rtt_avg_ns":3000000,"rtt_med_ns":3000000,)"
        R"("rtt_std_dev_ns":816496,"rtt_var_ns":666666666666,)"
        R"("packet_loss":0.25,"num_lost":1,"num_out_of_order":2,)"
        R"("rtts":[{"time_ns":0,"rtt_ns":2000000,"i":0},{"time_ns":10000000,"rtt_ns":4000000,"o":true,"i":2},)"
        R"({"time_ns":20000000,"rtt_ns":3000000,"o":true,"i":1},{"l":true}]},)"
        R"("dl":{"relative_start_time_ns":4000000000,"duration_ns":10000000000,"pretest_duration_ns":3000000000,)"
        R"("bytes":125000000,"bps":100000000,)"
        R"("raw_data":{"0":[{"time_ns":100000000,"b":1000},{"time_ns":200000000,"b":2500}],)"
        R"("1":[{"time_ns":100000000,"b":900}]},)"
        R"("connection_stream_info":[{"client":{"local_ip":"::1","local_port":null,"remote_ip":null,)"
        R"("remote_port":6142},"server":null}]},)"
        R"("ul":{"relative_start_time_ns":15000000000,"bytes":5}})";
    EXPECT_EQ(to_json(fullResult()), golden);
}

MeasurementResult withUdp(RttUdpResult udp) {
    MeasurementResult result;
    result.rtt_udp = std::move(udp);
    return result;
}

MeasurementResult withDl(ThroughputResult dl) {
    MeasurementResult result;
    result.dl = std::move(dl);
    return result;
}

MeasurementResult withUl(ThroughputResult ul) {
    MeasurementResult result;
    result.ul = std::move(ul);
    return result;
}

TEST(ResultJsonTest, RecordForms) {
    RttUdpResult udpNoBase;
    udpNoBase.packet_loss = 0.0f;
    udpNoBase.num_lost = 0;
    udpNoBase.num_out_of_order = 0;
    udpNoBase.rtts = std::vector<RttUdpInfo>{};

    RttUdpResult udpLossOnly;
    udpLossOnly.packet_loss = 1.0f;

    RttUdpResult udpNan;
    udpNan.packet_loss = std::numeric_limits<float>::quiet_NaN();

    RttResult emptyStats;
    emptyStats.num_sent = 0;
    emptyStats.rtt_stats = Statistics{};
    emptyStats.jitter_stats = Statistics{};
    MeasurementResult tcpEmptyStats;
    tcpEmptyStats.rtt_tcp = RttTcpResult{emptyStats, std::vector<RttInfo>{}};

    MeasurementResult emptyParts;
    emptyParts.rtt_tcp = RttTcpResult{};
    emptyParts.rtt_udp = RttUdpResult{};
    emptyParts.dl = ThroughputResult{};
    emptyParts.ul = ThroughputResult{};

    ThroughputResult rawData;
    rawData.raw_data = std::map<std::uint8_t, std::vector<ThroughputStreamResult>>{{10, {{1ns, 2}}}, {2, {}}};

    ThroughputResult zeros;
    zeros.pretest_duration_ns = 0ns;
    zeros.bytes = 0;
    zeros.bps = 0;

    ThroughputResult largest;
    largest.pretest_duration_ns = shared::Duration::max();
    largest.bytes = std::numeric_limits<std::uint64_t>::max();

    MeasurementResult failedPhases = withUl(zeros);
    failedPhases.errors = {{phaseKeyDownlinkPretest, "timed out while reading data"},
                           {phaseKeyRttUdp, "server said \"no\"\n\x1b[2J"}};
    MeasurementResult onlyErrors;
    onlyErrors.errors = {{phaseKeyUplink, "refused by the test server"}};

    const struct {
        const char* name;
        MeasurementResult result;
        std::string json;
    } cases[] = {
        {"empty result", MeasurementResult{}, "{}"},
        {"failed phases after the parts, texts escaped", failedPhases,
         R"({"ul":{"pretest_duration_ns":0,"bytes":0,"bps":0},)"
         R"("errors":{"dl_pretest":"timed out while reading data","rtt_udp":"server said \"no\"\n\u001b[2J"}})"},
        {"errors of a run without any part", onlyErrors, R"({"errors":{"ul":"refused by the test server"}})"},
        {"udp without common part", withUdp(udpNoBase),
         R"({"rtt_udp":{"packet_loss":0.0,"num_lost":0,"num_out_of_order":0,"rtts":[]}})"},
        {"udp with only the loss", withUdp(udpLossOnly), R"({"rtt_udp":{"packet_loss":1.0}})"},
        {"loss that is not a number", withUdp(udpNan), R"({"rtt_udp":{"packet_loss":null}})"},
        {"statistics without values write no key", tcpEmptyStats, R"({"rtt_tcp":{"num_sent":0,"rtts":[]}})"},
        {"empty parts are empty objects", emptyParts, R"({"rtt_tcp":{},"rtt_udp":{},"dl":{},"ul":{}})"},
        {"raw data in numeric index order", withDl(rawData),
         R"({"dl":{"raw_data":{"2":[],"10":[{"time_ns":1,"b":2}]}}})"},
        {"uplink alone", withUl(zeros), R"({"ul":{"pretest_duration_ns":0,"bytes":0,"bps":0}})"},
        {"largest counters", withUl(largest),
         R"({"ul":{"pretest_duration_ns":9223372036854775807,"bytes":18446744073709551615}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(c.result), c.json);
    }
}

TEST(ResultJsonTest, ConnectionRecordsWriteAbsentValuesAsNull) {
    const struct {
        const char* name;
        ConnectionStreamInfo info;
        std::string json;
    } cases[] = {
        {"nothing known", {}, R"({"client":null,"server":null})"},
        {"no server side, no ports",
         {ConnectionStreamInfoParameter{"1.2.3.4", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
         R"({"client":{"local_ip":"1.2.3.4","local_port":null,"remote_ip":null,"remote_port":null},"server":null})"},
        {"server side only", {std::nullopt, ConnectionStreamInfoParameter{std::nullopt, 0, "::ffff:10.0.0.1", 65535}},
         R"({"client":null,"server":{"local_ip":null,"local_port":0,"remote_ip":"::ffff:10.0.0.1","remote_port":65535}})"},
        {"texts are escaped",
         {ConnectionStreamInfoParameter{"a\"b\\c\n\x01\xc3\xa4", std::nullopt, std::nullopt, std::nullopt},
          std::nullopt},
         "{\"client\":{\"local_ip\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa4\",\"local_port\":null,\"remote_ip\":null,"
         "\"remote_port\":null},\"server\":null}"},
        {"bytes that are no UTF-8 become U+FFFD, so the document stays JSON",
         {ConnectionStreamInfoParameter{"fe80::1%e\xffth0", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
         "{\"client\":{\"local_ip\":\"fe80::1%e\xef\xbf\xbdth0\",\"local_port\":null,\"remote_ip\":null,"
         "\"remote_port\":null},\"server\":null}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(c.info), c.json);
    }
}

TEST(ResultJsonTest, WriteAppendsToTheCallersBuffer) {
    std::string out = "prefix:";
    write_json(MeasurementResult{}, out);
    EXPECT_EQ(out, "prefix:{}");
}

TEST(ResultJsonTest, NegativeDurationsAreWrittenAsZero) {
    MeasurementResult result;
    result.rtt_tcp = RttTcpResult{std::nullopt, std::vector<RttInfo>{{-5ns, -1ms}}};
    EXPECT_EQ(to_json(result), R"({"rtt_tcp":{"rtts":[{"time_ns":0,"rtt_ns":0}]}})");
}

}  // namespace
