#include "shared/client/config/ClientConfig.h"

namespace shared::client::config {

Expected<void> ClientConfig::validate() const {
    if (!rtt_tcp_enabled && !rtt_udp_enabled && !downlink_enabled && !uplink_enabled) {
        return fail("at least one testphase must be enabled");
    }
    if (host.empty()) {
        return fail("host not set");
    }
    if (token && secret_key) {
        return fail("token and secret_key are mutually exclusive");
    }
    if (ipv4_only && ipv6_only) {
        return fail("options ipv4 and ipv6 are mutually exclusive");
    }
    if (tcp_port == 0) {
        return fail("TCP port can not be 0");
    }
    if (rtt_tcp_enabled) {
        if (rtt_tcp_payload_size == 0) {
            return fail("TCP payload size can not be 0");
        }
        if (rtt_tcp_num_pings == 0) {
            return fail("number of TCP pings can not be 0");
        }
    }
    if (rtt_udp_enabled) {
        if (udp_port == 0) {
            return fail("UDP port can not be 0");
        }
        if (rtt_udp_payload_size == 0) {
            return fail("UDP payload size can not be 0");
        }
        if (rtt_udp_num_pings == 0) {
            return fail("number of UDP pings can not be 0");
        }
    }
    // The downlink pretest runs ahead of the RTT TCP phase as well as ahead of the downlink test.
    if (rtt_tcp_enabled || downlink_enabled) {
        if (!allow_zero_downlink_pretest && downlink_pretest_duration == Duration::zero()) {
            return fail("downlink pretest duration can not be 0");
        }
        if (downlink_enabled && downlink_duration == Duration::zero()) {
            return fail("downlink test duration can not be 0");
        }
        // The pretest, and after it the TCP pings, run over the downlink connections.
        if (downlink_connections == 0) {
            return fail("number of downlink connections can not be 0");
        }
    }
    if (uplink_enabled) {
        if (!allow_zero_uplink_pretest && uplink_pretest_duration == Duration::zero()) {
            return fail("uplink pretest duration can not be 0");
        }
        if (uplink_duration == Duration::zero()) {
            return fail("uplink test duration can not be 0");
        }
        if (uplink_connections == 0) {
            return fail("number of uplink connections can not be 0");
        }
    }
    return {};
}

}  // namespace shared::client::config
