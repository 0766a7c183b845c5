#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Runner/HostMessages.h"
#include "platform_foundation/JSONSerialization.h"

namespace tervane::host::messages {
namespace {

namespace foundation = platform::foundation;
using foundation::Value;

bool isJson(const std::string& text) { return foundation::JSONSerialization::JSONObjectWithData(text).has_value(); }

TEST(HostMessagesTest, LoadsAreClampedAndWrittenAsTheShortestFloat) {
    struct Case {
        std::optional<float> load;
        const char* text;
    };
    const Case cases[] = {
        {1.0F, "1.0"},
        {0.0F, "0.0"},
        {0.25F, "0.25"},
        {1.7F, "1.0"},
        {-0.2F, "0.0"},
        {-0.0F, "0.0"},
        {0.1F, "0.1"},
        {0.123456789F, "0.12345679"},
        {0.0001F, "0.0001"},
        {0.00005F, "5e-05"},
        {1.5e-12F, "1.5e-12"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "1.0"},
        {-std::numeric_limits<float>::infinity(), "0.0"},
        {std::nanf(""), "null"},
        {std::nullopt, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(loadText(c.load), c.text);
    }
}

TEST(HostMessagesTest, TheStreamMessagesOfOneSample) {
    struct Case {
        const char* name;
        foundation::Map sample;
        const char* cpuRam;
        const char* traffic;
        const char* network;
        std::optional<std::string> signal;
    };
    const Case cases[] = {
        {"every key",
         {{"cpu_usage", Value(0.25F)},
          {"ram_usage", Value(0.5F)},
          {"network_type_id", Value(98)},
          {"rx_bytes", Value(std::uint64_t{1000})},
          {"tx_bytes", Value(std::uint64_t{250})},
          {"network_message_provider_name", Value("Prov \"A\"\\B")},
          {"signal_message_technology_name", Value("LAN")}},
         R"({"type": "CPU_RAM_MESSAGE", "message": {"cpu_usage": 0.25, "ram_usage": 0.5}})",
         R"({"type": "TRAFFIC_MESSAGE", "message": {"txBytes": 250, "rxBytes": 1000, "txBps": 2000, "rxBps": 8000, "duration": 1000}})",
         R"({"type": "NETWORK_MESSAGE", "message": {"providerName": "Prov \"A\"\\B", "network_type_id": 98}})",
         R"({"type": "SIGNAL_MESSAGE", "message": {"signal": null, "technology": "LAN"}})"},
        {"an empty sample", {},
         R"({"type": "CPU_RAM_MESSAGE", "message": {"cpu_usage": null, "ram_usage": null}})",
         R"({"type": "TRAFFIC_MESSAGE", "message": {"txBytes": 0, "rxBytes": 0, "txBps": 0, "rxBps": 0, "duration": 1000}})",
         R"({"type": "NETWORK_MESSAGE", "message": {"providerName": null, "network_type_id": null}})", std::nullopt},
        {"values of other kinds",
         {{"cpu_usage", Value("0.5")},
          {"ram_usage", Value(true)},
          {"network_type_id", Value(99.0)},
          {"rx_bytes", Value("12")},
          {"network_message_provider_name", Value(5)},
          {"signal_message_technology_name", Value(foundation::List{})}},
         R"({"type": "CPU_RAM_MESSAGE", "message": {"cpu_usage": null, "ram_usage": null}})",
         R"({"type": "TRAFFIC_MESSAGE", "message": {"txBytes": 0, "rxBytes": 0, "txBps": 0, "rxBps": 0, "duration": 1000}})",
         R"({"type": "NETWORK_MESSAGE", "message": {"providerName": null, "network_type_id": null}})", std::nullopt},
        {"loads out of range, counts whose bits pass 64 bits (the largest count)",
         {{"cpu_usage", Value(1.7)},
          {"ram_usage", Value(-0.2)},
          {"network_type_id", Value(105)},
          {"rx_bytes", Value(std::numeric_limits<std::uint64_t>::max())},
          {"tx_bytes", Value(std::uint64_t{1} << 61)},
          {"signal_message_technology_name", Value("CELLULAR")}},
         R"({"type": "CPU_RAM_MESSAGE", "message": {"cpu_usage": 1.0, "ram_usage": 0.0}})",
         R"({"type": "TRAFFIC_MESSAGE", "message": {"txBytes": 2305843009213693952, "rxBytes": 18446744073709551615, "txBps": 18446744073709551615, "rxBps": 18446744073709551615, "duration": 1000}})",
         R"({"type": "NETWORK_MESSAGE", "message": {"providerName": null, "network_type_id": 105}})",
         R"({"type": "SIGNAL_MESSAGE", "message": {"signal": null, "technology": "CELLULAR"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cpuRamMessage(c.sample), c.cpuRam);
        EXPECT_EQ(trafficMessage(c.sample), c.traffic);
        EXPECT_EQ(networkMessage(c.sample), c.network);
        EXPECT_EQ(signalMessage(c.sample), c.signal);
        EXPECT_TRUE(isJson(networkMessage(c.sample)));
        EXPECT_TRUE(isJson(trafficMessage(c.sample))) << "bit counts stay within 64 bits";
    }
}

TEST(HostMessagesTest, MeasurementStatusAndIdentifiers) {
    EXPECT_EQ(measurementStatus("resultSent", "u-1", "", std::nullopt),
              R"({"measurementState": "resultSent", "measurementUuid": "u-1", "certifiedMeasurementUuid": "", "error": null})");
    EXPECT_EQ(measurementStatus("error", std::nullopt, std::nullopt, "bad \"quote\"\n\\"),
              R"({"measurementState": "error", "measurementUuid": null, "certifiedMeasurementUuid": null, "error": "bad \"quote\"\n\\"})");
    EXPECT_TRUE(isJson(measurementStatus("error", std::nullopt, std::nullopt, std::string("ctl\x01\x1f", 5))));
    EXPECT_EQ(measurementStatus("error", std::nullopt, std::nullopt, std::string("\xff")),
              R"({"measurementState": "error", "measurementUuid": null, "certifiedMeasurementUuid": null, "error": null})")
        << "a text that is no UTF-8 cannot be a JSON string";
    EXPECT_EQ(measurementIdentifiers("a\"b", "c"), R"({"uuid": "a\"b", "open_data_uuid": "c"})");
}

TEST(HostMessagesTest, StartParametersAreShownWithoutTheAgentIdentifier) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {R"({"controllerUrl": "http://c", "agentUuid": "6c8d3f0e-2a4b", "performQos": true})",
         R"({"controllerUrl":"http://c","performQos":true})"},
        {R"({"performSpeed": false})", R"({"performSpeed":false})"},
        {R"({"agentUuid": "6c8d3f0e-2a4b")", "(start parameters that are not a JSON object, 29 bytes)"},
        {R"(["agentUuid", "6c8d3f0e-2a4b"])", "(start parameters that are not a JSON object, 30 bytes)"},
        {"", "(start parameters that are not a JSON object, 0 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(printableStartParameters(c.text), c.shown);
    }
}

TEST(HostMessagesTest, AnIntermediateResultWithoutAJsonFormSendsNothing) {
    wrapper::IntermediateResult result;
    result.setTotalProgress(std::nanf(""));
    const auto written = intermediateMessage(result);
    ASSERT_TRUE(written) << "a total progress that is not a number is sent as 0";
    EXPECT_NE(written->find("\"totalProgress\":0.0"), std::string::npos) << *written;
    EXPECT_NE(written->find("\"serverName\":null"), std::string::npos) << "a nil text is null";
    result.setRttAvgNs(std::nan(""));
    EXPECT_FALSE(intermediateMessage(result));
}

}  // namespace
}  // namespace tervane::host::messages
