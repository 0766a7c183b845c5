#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/Duration.h"
#include "shared/Expected.h"

namespace shared::client::config {

// Every setting of one speed test. A plain value: the client takes a copy, validates it once
// when it is created and only reads it afterwards, from any of its worker threads.
struct ClientConfig {
    std::string host = "localhost";
    std::uint16_t tcp_port = 6142;
    std::uint16_t udp_port = 6142;
    bool use_tls = false;
    // Only with TLS: accept a server certificate that fails validation.
    bool skip_certificate_validation = false;
    bool use_websocket = false;
    Duration progress_interval = std::chrono::seconds{1};

    bool rtt_tcp_enabled = true;
    bool rtt_udp_enabled = true;
    bool downlink_enabled = true;
    bool uplink_enabled = true;
    // Read only by validate(): let a zero pretest duration through.
    bool allow_zero_downlink_pretest = false;
    bool allow_zero_uplink_pretest = false;

    std::uint32_t rtt_tcp_payload_size = 5;
    std::uint32_t rtt_tcp_num_pings = 20;
    Duration rtt_tcp_delay = std::chrono::milliseconds{10};
    Duration rtt_tcp_timeout = std::chrono::seconds{10};

    // Validated, but a UDP request carries only the encoded message.
    std::uint32_t rtt_udp_payload_size = 32;
    std::uint32_t rtt_udp_num_pings = 500;
    Duration rtt_udp_delay = std::chrono::milliseconds{10};
    Duration rtt_udp_timeout = std::chrono::seconds{10};
    // Longest wait of the UDP receiver for the next answer.
    Duration rtt_udp_receive_timeout = std::chrono::seconds{2};

    Duration downlink_pretest_duration = std::chrono::seconds{3};
    Duration downlink_duration = std::chrono::seconds{10};
    std::uint8_t downlink_connections = 4;
    Duration uplink_pretest_duration = std::chrono::seconds{3};
    Duration uplink_duration = std::chrono::seconds{10};
    std::uint8_t uplink_connections = 4;

    // Credentials for the access token, supplied at run time; at most one of them is set.
    std::optional<std::string> token;
    std::optional<std::string> secret_key;

    bool ipv4_only = false;
    bool ipv6_only = false;
    // Limit of one whole measurement, counted from the start of each run.
    std::optional<Duration> overall_timeout;

    // Reserved; nothing reads them.
    std::optional<std::string> reserved_text_a;
    std::optional<std::string> reserved_text_b;
    std::uint16_t reserved_number = 3536;

    // Success, or the text of the first failed check. Looks neither at the form of `token`
    // (parsed when a run starts) nor at whether `host` resolves.
    Expected<void> validate() const;

    friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

}  // namespace shared::client::config
