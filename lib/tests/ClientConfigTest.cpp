#include <gtest/gtest.h>

#include <functional>

#include "shared/client/config/ClientConfig.h"

namespace {

using shared::client::config::ClientConfig;
using namespace std::chrono_literals;

TEST(ClientConfigTest, DefaultsMatchTheDocumentedSettings) {
    const ClientConfig config;
    EXPECT_EQ(config.host, "localhost");
    EXPECT_EQ(config.tcp_port, 6142);
    EXPECT_EQ(config.udp_port, 6142);
    EXPECT_FALSE(config.use_tls);
    EXPECT_FALSE(config.skip_certificate_validation);
    EXPECT_FALSE(config.use_websocket);
    EXPECT_EQ(config.progress_interval, 1s);
    EXPECT_TRUE(config.rtt_tcp_enabled && config.rtt_udp_enabled && config.downlink_enabled && config.uplink_enabled);
    EXPECT_FALSE(config.allow_zero_downlink_pretest);
    EXPECT_FALSE(config.allow_zero_uplink_pretest);
    EXPECT_EQ(config.rtt_tcp_payload_size, 5u);
    EXPECT_EQ(config.rtt_tcp_num_pings, 20u);
    EXPECT_EQ(config.rtt_tcp_delay, 10ms);
    EXPECT_EQ(config.rtt_tcp_timeout, 10s);
    EXPECT_EQ(config.rtt_udp_payload_size, 32u);
    EXPECT_EQ(config.rtt_udp_num_pings, 500u);
    EXPECT_EQ(config.rtt_udp_delay, 10ms);
    EXPECT_EQ(config.rtt_udp_timeout, 10s);
    EXPECT_EQ(config.rtt_udp_receive_timeout, 2s);
    EXPECT_EQ(config.downlink_pretest_duration, 3s);
    EXPECT_EQ(config.downlink_duration, 10s);
    EXPECT_EQ(config.downlink_connections, 4);
    EXPECT_EQ(config.uplink_pretest_duration, 3s);
    EXPECT_EQ(config.uplink_duration, 10s);
    EXPECT_EQ(config.uplink_connections, 4);
    EXPECT_FALSE(config.token.has_value());
    EXPECT_FALSE(config.secret_key.has_value());
    EXPECT_FALSE(config.ipv4_only);
    EXPECT_FALSE(config.ipv6_only);
    EXPECT_FALSE(config.overall_timeout.has_value());
    EXPECT_FALSE(config.reserved_text_a.has_value());
    EXPECT_FALSE(config.reserved_text_b.has_value());
    EXPECT_EQ(config.reserved_number, 3536);
}

struct ValidateCase {
    const char* name;
    std::function<void(ClientConfig&)> change;
    const char* error;  // nullptr: passes
};

void onlyPhases(ClientConfig& c, bool tcp, bool udp, bool down, bool up) {
    c.rtt_tcp_enabled = tcp;
    c.rtt_udp_enabled = udp;
    c.downlink_enabled = down;
    c.uplink_enabled = up;
}

const ValidateCase validateCases[] = {
    {"defaults", [](ClientConfig&) {}, nullptr},
    {"no phase", [](ClientConfig& c) { onlyPhases(c, false, false, false, false); },
     "at least one testphase must be enabled"},
    {"no phase beats empty host",
     [](ClientConfig& c) {
         onlyPhases(c, false, false, false, false);
         c.host.clear();
     },
     "at least one testphase must be enabled"},
    {"empty host", [](ClientConfig& c) { c.host.clear(); }, "host not set"},
    {"token and secret",
     [](ClientConfig& c) {
         c.token = "t";
         c.secret_key = "k";
     },
     "token and secret_key are mutually exclusive"},
    {"token and secret beat address family",
     [](ClientConfig& c) {
         c.token = "";
         c.secret_key = "";
         c.ipv4_only = c.ipv6_only = true;
     },
     "token and secret_key are mutually exclusive"},
    {"token alone", [](ClientConfig& c) { c.token = "not even a token"; }, nullptr},
    {"both address families", [](ClientConfig& c) { c.ipv4_only = c.ipv6_only = true; },
     "options ipv4 and ipv6 are mutually exclusive"},
    {"tcp port 0", [](ClientConfig& c) { c.tcp_port = 0; }, "TCP port can not be 0"},
    {"tcp port 0 with only udp",
     [](ClientConfig& c) {
         onlyPhases(c, false, true, false, false);
         c.tcp_port = 0;
     },
     "TCP port can not be 0"},
    {"tcp payload 0", [](ClientConfig& c) { c.rtt_tcp_payload_size = 0; }, "TCP payload size can not be 0"},
    {"tcp pings 0", [](ClientConfig& c) { c.rtt_tcp_num_pings = 0; }, "number of TCP pings can not be 0"},
    {"tcp payload checked before pings",
     [](ClientConfig& c) {
         c.rtt_tcp_payload_size = 0;
         c.rtt_tcp_num_pings = 0;
     },
     "TCP payload size can not be 0"},
    {"tcp off ignores its settings",
     [](ClientConfig& c) {
         c.rtt_tcp_enabled = false;
         c.rtt_tcp_payload_size = 0;
         c.rtt_tcp_num_pings = 0;
     },
     nullptr},
    {"udp port 0", [](ClientConfig& c) { c.udp_port = 0; }, "UDP port can not be 0"},
    {"udp payload 0", [](ClientConfig& c) { c.rtt_udp_payload_size = 0; }, "UDP payload size can not be 0"},
    {"udp pings 0", [](ClientConfig& c) { c.rtt_udp_num_pings = 0; }, "number of UDP pings can not be 0"},
    {"udp off ignores its settings",
     [](ClientConfig& c) {
         c.rtt_udp_enabled = false;
         c.udp_port = 0;
         c.rtt_udp_payload_size = 0;
         c.rtt_udp_num_pings = 0;
     },
     nullptr},
    {"downlink pretest 0", [](ClientConfig& c) { c.downlink_pretest_duration = 0s; },
     "downlink pretest duration can not be 0"},
    {"downlink pretest 0 with only rtt tcp",
     [](ClientConfig& c) {
         onlyPhases(c, true, false, false, false);
         c.downlink_pretest_duration = 0s;
     },
     "downlink pretest duration can not be 0"},
    {"downlink pretest 0 allowed with only rtt tcp ignores the downlink test's duration",
     [](ClientConfig& c) {
         onlyPhases(c, true, false, false, false);
         c.allow_zero_downlink_pretest = true;
         c.downlink_pretest_duration = 0s;
         c.downlink_duration = 0s;
     },
     nullptr},
    // The pretest and the pings run over the downlink connections, whether or not the pretest
    // takes any time.
    {"only rtt tcp needs downlink connections",
     [](ClientConfig& c) {
         onlyPhases(c, true, false, false, false);
         c.downlink_connections = 0;
     },
     "number of downlink connections can not be 0"},
    {"only rtt tcp without a pretest needs downlink connections",
     [](ClientConfig& c) {
         onlyPhases(c, true, false, false, false);
         c.allow_zero_downlink_pretest = true;
         c.downlink_pretest_duration = 0s;
         c.downlink_connections = 0;
     },
     "number of downlink connections can not be 0"},
    {"downlink pretest 0 allowed still checks downlink duration",
     [](ClientConfig& c) {
         c.allow_zero_downlink_pretest = true;
         c.downlink_pretest_duration = 0s;
         c.downlink_duration = 0s;
     },
     "downlink test duration can not be 0"},
    {"downlink duration 0", [](ClientConfig& c) { c.downlink_duration = 0s; }, "downlink test duration can not be 0"},
    {"downlink duration 1ns counts", [](ClientConfig& c) { c.downlink_duration = 1ns; }, nullptr},
    {"downlink connections 0", [](ClientConfig& c) { c.downlink_connections = 0; },
     "number of downlink connections can not be 0"},
    {"only udp ignores both pretests",
     [](ClientConfig& c) {
         onlyPhases(c, false, true, false, false);
         c.downlink_pretest_duration = 0s;
         c.uplink_pretest_duration = 0s;
         c.downlink_connections = 0;
         c.uplink_connections = 0;
     },
     nullptr},
    {"uplink pretest 0", [](ClientConfig& c) { c.uplink_pretest_duration = 0s; },
     "uplink pretest duration can not be 0"},
    {"uplink pretest 0 allowed",
     [](ClientConfig& c) {
         c.allow_zero_uplink_pretest = true;
         c.uplink_pretest_duration = 0s;
     },
     nullptr},
    {"uplink duration 0", [](ClientConfig& c) { c.uplink_duration = 0s; }, "uplink test duration can not be 0"},
    {"uplink connections 0", [](ClientConfig& c) { c.uplink_connections = 0; },
     "number of uplink connections can not be 0"},
    {"uplink off ignores its settings",
     [](ClientConfig& c) {
         c.uplink_enabled = false;
         c.uplink_pretest_duration = 0s;
         c.uplink_duration = 0s;
         c.uplink_connections = 0;
     },
     nullptr},
    {"downlink checked before uplink",
     [](ClientConfig& c) {
         c.downlink_connections = 0;
         c.uplink_connections = 0;
     },
     "number of downlink connections can not be 0"},
    {"limits not looked at",
     [](ClientConfig& c) {
         c.progress_interval = 0s;
         c.rtt_tcp_delay = c.rtt_tcp_timeout = c.rtt_udp_delay = c.rtt_udp_timeout = 0s;
         c.rtt_udp_receive_timeout = 0s;
         c.overall_timeout = 0s;
     },
     nullptr},
};

TEST(ClientConfigTest, ValidateReportsTheFirstFailedCheck) {
    for (const auto& test : validateCases) {
        SCOPED_TRACE(test.name);
        ClientConfig config;
        test.change(config);
        const auto before = config;
        const auto outcome = config.validate();
        if (test.error == nullptr) {
            EXPECT_TRUE(outcome.has_value()) << outcome.error();
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), test.error);
        }
        EXPECT_EQ(config, before);
    }
}

}  // namespace
