#include <gtest/gtest.h>

#include "shared/client/Command.h"
#include "shared/client/VarloFeedback.h"
#include "shared/client/status/MeasurementStatus.h"

namespace {

using namespace std::chrono_literals;
using shared::client::Command;
using shared::client::RttTcpPingParams;
using shared::client::VarloFeedback;
using shared::client::status::MeasurementPhase;
using shared::client::status::MeasurementStatus;

TEST(MeasurementPhaseTest, NumbersAndTextForms) {
    const struct {
        std::uint8_t number;
        const char* text;
    } cases[] = {
        {0, "init"},          {1, "downlink pretest"}, {2, "RTT TCP"},     {3, "RTT UDP"},
        {4, "downlink test"}, {5, "uplink pretest"},   {6, "uplink test"}, {7, "init"},
        {255, "init"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(to_string(static_cast<MeasurementPhase>(c.number)), c.text);
    }
    EXPECT_EQ(sizeof(MeasurementPhase), 1u);
    EXPECT_EQ(static_cast<int>(MeasurementPhase::UplinkTest), 6);
}

TEST(MeasurementStatusTest, TextForm) {
    const std::string head = "\nMeasurement status:\n    executing ";
    const struct {
        const char* name;
        MeasurementStatus status;
        std::string text;
    } cases[] = {
        {"downlink example",
         {MeasurementPhase::DownlinkTest, 50.0f, 62.5f, std::nullopt, std::nullopt, 94'000'000.0f, std::nullopt},
         head + "downlink test at 50.00%\n    total progress: 62.50%    downlink:\t94mbps"},
        {"downlink without its rate shows no throughput",
         {MeasurementPhase::DownlinkTest, 1.0f, 2.0f, std::nullopt, std::nullopt, std::nullopt, 5e6f},
         head + "downlink test at 1.00%\n    total progress: 2.00%"},
        {"uplink rate with fraction",
         {MeasurementPhase::UplinkTest, 100.0f, 100.0f, std::nullopt, std::nullopt, std::nullopt, 12'500'000.0f},
         head + "uplink test at 100.00%\n    total progress: 100.00%    uplink:\t12.5mbps"},
        {"rtt tcp without average ends after the percent sign",
         {MeasurementPhase::RttTcp, 33.333f, 16.6666f, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         head + "RTT TCP at 33.33%\n    total progress: 16.67%"},
        {"rtt tcp average",
         {MeasurementPhase::RttTcp, 100.0f, 50.0f, 1234567u, std::nullopt, std::nullopt, std::nullopt},
         head + "RTT TCP at 100.00%\n    total progress: 50.00%    RTT TCP average: 1234567ns"},
        {"rtt udp average",
         {MeasurementPhase::RttUdp, 0.0f, 0.0f, std::nullopt, 42u, std::nullopt, std::nullopt},
         head + "RTT UDP at 0.00%\n    total progress: 0.00%    RTT UDP average: 42ns"},
        {"values of other phases are not shown",
         {MeasurementPhase::UplinkPretest, 10.0f, 20.0f, 1u, 2u, 3.0f, 4.0f},
         head + "uplink pretest at 10.00%\n    total progress: 20.00%"},
        {"unknown phase reads as init",
         {static_cast<MeasurementPhase>(9), 0.0f, 0.0f, std::nullopt, std::nullopt, 1e6f, std::nullopt},
         head + "init at 0.00%\n    total progress: 0.00%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status.to_string(), c.text);
    }
}

TEST(CommandTest, DebugText) {
    const RttTcpPingParams defaults{0, 20, 10ms, 10s, 5};
    const struct {
        Command command;
        const char* text;
    } cases[] = {
        {{Command::Quit{}}, "Quit(None)"},
        {{Command::Quit{3}}, "Quit(Some(3))"},
        {{Command::DownlinkTest{10s}}, "DownlinkTest(10s)"},
        {{Command::DownlinkPretest{3s}}, "DownlinkPretest(3s)"},
        {{Command::UplinkPretest{1500ms}}, "UplinkPretest(1.5s)"},
        {{Command::UplinkTest{10ms}}, "UplinkTest(10ms)"},
        {{Command::RttTcpPing{defaults}},
         "RttTcpPing(RttTcpPingParams { runner_id: 0, num_pings: 20, ping_interval: 10ms, timebox: 10s, "
         "payload_size: 5 })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_debug_string(c.command), c.text);
    }
    EXPECT_EQ(to_debug_string(defaults),
              "RttTcpPingParams { runner_id: 0, num_pings: 20, ping_interval: 10ms, timebox: 10s, payload_size: 5 }");
}

TEST(CommandTest, QuitReachesItsTargetOrEveryRunner) {
    const Command::Quit everyone{};
    const Command::Quit third{3};
    for (std::uint8_t runner = 0; runner < 8; ++runner) {
        SCOPED_TRACE(static_cast<int>(runner));
        EXPECT_TRUE(everyone.targets(runner));
        EXPECT_EQ(third.targets(runner), runner == 3);
    }
}

TEST(VarloFeedbackTest, DebugText) {
    using F = VarloFeedback;
    shared::client::result::ConnectionStreamInfo info;
    info.client = shared::client::result::ConnectionStreamInfoParameter{"10.0.0.2", 50000, "10.0.0.1", 6142};
    const std::vector<std::pair<shared::Duration, shared::Duration>> pongs = {{0ns, 1500us}, {10ms, 2ms}};
    const struct {
        VarloFeedback feedback;
        std::string text;
    } cases[] = {
        {{F::DownlinkPretestAck{}}, "DownlinkPretestAck"},
        {{F::UplinkPretestAck{}}, "UplinkPretestAck"},
        {{F::DownlinkPretestCompleted{12u}}, "DownlinkPretestCompleted(Ok(12))"},
        {{F::UplinkPretestCompleted{shared::fail("unexpected response from server")}},
         "UplinkPretestCompleted(Err(\"unexpected response from server\"))"},
        {{F::DownlinkTestAck{2, std::nullopt}}, "DownlinkTestAck(2, None)"},
        {{F::DownlinkTestAck{0, info}},
         "DownlinkTestAck(0, Some(ConnectionStreamInfo { client: Some(ConnectionStreamInfoParameter { local_ip: "
         "Some(\"10.0.0.2\"), local_port: Some(50000), remote_ip: Some(\"10.0.0.1\"), remote_port: Some(6142) }), "
         "server: None }))"},
        {{F::DownlinkTestProgress{1, 250ms, 1000}}, "DownlinkTestProgress(1, 250ms, 1000)"},
        {{F::DownlinkTestCompleted{1, std::pair<shared::Duration, std::uint64_t>{10s, 123456}}},
         "DownlinkTestCompleted(1, Ok((10s, 123456)))"},
        {{F::UplinkTestAck{1, std::nullopt}}, "UplinkTestAck(1, None)"},
        {{F::UplinkTestProgress{3, 1s, 5}}, "UplinkTestProgress(3, 1s, 5)"},
        {{F::UplinkTestCompleted{0, shared::fail("say \"hi\"")}}, "UplinkTestCompleted(0, Err(\"say \\\"hi\\\"\"))"},
        {{F::RttTcpPingAck{0, std::nullopt}}, "RttTcpPingAck(0, None)"},
        {{F::RttTcpPingProgress{3}}, "RttTcpPingProgress(3)"},
        {{F::RttTcpPong{pongs}}, "RttTcpPong(Ok([(0ns, 1.5ms), (10ms, 2ms)]))"},
        {{F::RttTcpPong{std::vector<std::pair<shared::Duration, shared::Duration>>{}}}, "RttTcpPong(Ok([]))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_debug_string(c.feedback), c.text);
    }
}

}  // namespace
