// The flat interface over client::ZeptClient: conversions of the records, the text checks,
// and the hand-over of the result and error texts on the calling thread.

#include "zept_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/ZeptClient.h"
#include "platform_text/Utf8.h"
#include "shared/Log.h"

struct zept_client_t {
    std::unique_ptr<client::ZeptClient> client;
};

namespace {

using shared::client::config::ClientConfig;
using shared::client::status::MeasurementStatus;

std::optional<std::string> copy_text(const char* text) {
    std::string_view view(text);
    if (!tervane::platform::text::isValidUtf8(view)) {
        return std::nullopt;
    }
    return std::string(view);
}

shared::Duration from_millis(std::uint32_t ms) {
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds(static_cast<std::uint64_t>(ms % 1000) * 1000000);
}

shared::Duration from_seconds(std::uint32_t s) { return std::chrono::seconds(s); }

zept_client_measurement_status_t to_record(const MeasurementStatus& status) {
    zept_client_measurement_status_t record{};
    record.phase = static_cast<std::uint32_t>(status.phase);
    record.phase_progress = status.phase_progress;
    record.total_progress = status.total_progress;
    record.rtt_tcp_avg_ns = status.rtt_tcp_avg_ns.value_or(0);
    record.rtt_udp_avg_ns = status.rtt_udp_avg_ns.value_or(0);
    record.downlink_bps = status.downlink_bps.value_or(0.0f);
    record.uplink_bps = status.uplink_bps.value_or(0.0f);
    return record;
}

// zept_client_init returns only -1: its reason goes to the library's log as a warning, or
// to standard error when the caller attached no sink, so that it is never lost.
int32_t refuse(const std::string& reason) {
    const std::string text = "zept_client_init refused the configuration: " + reason;
    if (shared::log::enabled(shared::log::Level::Warn)) {
        shared::log::write(shared::log::Level::Warn, "client", text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    return -1;
}

}  // namespace

extern "C" int32_t zept_client_init(const zept_client_config_t* config, zept_client_t** out) {
    if (config == nullptr) {
        return refuse("config is null");
    }
    if (out == nullptr) {
        return refuse("out is null");
    }
    if (config->host == nullptr) {
        return refuse("host is null");
    }
    auto host = copy_text(config->host);
    if (!host) {
        return refuse("host is not UTF-8");
    }
    std::optional<std::string> token;
    if (config->token != nullptr) {
        token = copy_text(config->token);
        if (!token) {
            return refuse("token is not UTF-8");
        }
    }
    std::optional<std::string> secret_key;
    if (config->secret_key != nullptr) {
        secret_key = copy_text(config->secret_key);
        if (!secret_key) {
            return refuse("secret_key is not UTF-8");
        }
    }
    ClientConfig c;
    c.host = std::move(*host);
    c.tcp_port = config->tcp_port;
    c.udp_port = config->udp_port;
    c.use_tls = config->use_tls != 0;
    c.skip_certificate_validation = config->skip_certificate_validation != 0;
    c.progress_interval = from_millis(config->progress_interval_ms);
    c.rtt_tcp_enabled = config->rtt_tcp_enabled != 0;
    c.rtt_udp_enabled = config->rtt_udp_enabled != 0;
    c.allow_zero_downlink_pretest = config->allow_zero_downlink_pretest != 0;
    c.downlink_enabled = config->downlink_enabled != 0;
    c.allow_zero_uplink_pretest = config->allow_zero_uplink_pretest != 0;
    c.uplink_enabled = config->uplink_enabled != 0;
    c.rtt_tcp_payload_size = config->rtt_tcp_payload_size;
    c.rtt_tcp_num_pings = config->rtt_tcp_num_pings;
    c.rtt_tcp_delay = from_millis(config->rtt_tcp_delay_ms);
    c.rtt_tcp_timeout = from_seconds(config->rtt_tcp_timeout_s);
    c.rtt_udp_payload_size = config->rtt_udp_payload_size;
    c.rtt_udp_num_pings = config->rtt_udp_num_pings;
    c.rtt_udp_delay = from_millis(config->rtt_udp_delay_ms);
    c.rtt_udp_timeout = from_seconds(config->rtt_udp_timeout_s);
    c.downlink_pretest_duration = from_seconds(config->downlink_pretest_duration_s);
    c.downlink_duration = from_seconds(config->downlink_duration_s);
    c.downlink_connections = config->downlink_connections;
    c.uplink_pretest_duration = from_seconds(config->uplink_pretest_duration_s);
    c.uplink_duration = from_seconds(config->uplink_duration_s);
    c.uplink_connections = config->uplink_connections;
    c.token = std::move(token);
    c.secret_key = std::move(secret_key);
    c.ipv4_only = config->ipv4_only != 0;
    c.ipv6_only = config->ipv6_only != 0;
    try {
        auto made = client::ZeptClient::create(std::move(c), std::make_shared<std::atomic<bool>>(false));
        if (!made) {
            return refuse(made.error());
        }
        *out = new zept_client_t{std::move(*made)};
    } catch (const std::exception& error) {
        return refuse(error.what());
    } catch (...) {
        return refuse("unknown error");
    }
    return 0;
}

extern "C" int32_t zept_client_run(zept_client_t* client, zept_client_progress_callback_t progress,
                                   zept_client_result_callback_t result, zept_client_error_callback_t error) {
    if (client == nullptr) {
        return -1;
    }
    client::ZeptClient::ProgressCallback forward;
    if (progress != nullptr) {
        forward = [progress](const MeasurementStatus& status) {
            const zept_client_measurement_status_t record = to_record(status);
            progress(&record);
        };
    }
    // Nothing below touches the handle: a free from another thread may release the client as
    // soon as the run has returned.
    auto outcome = client->client->run(std::move(forward));
    if (!outcome) {
        const std::string& message = outcome.error();
        if (message.find('\0') == std::string::npos && error != nullptr) {
            error(message.c_str());
        }
        return -1;
    }
    std::string json;
    try {
        json.reserve(128);
        shared::client::result::write_json(*outcome, json);
    } catch (...) {
        return -1;
    }
    if (json.find('\0') != std::string::npos || result == nullptr) {
        return -1;
    }
    result(json.c_str());
    return 0;
}

extern "C" void zept_client_free(zept_client_t* client) {
    if (client == nullptr) {
        return;
    }
    client->client->get_stop_flag()->store(true);
    // The client's destructor waits until a run on another thread has left it.
    delete client;
}
