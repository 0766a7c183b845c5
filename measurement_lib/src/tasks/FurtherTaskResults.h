#pragma once

// Result classes of task types that this client does not run itself but whose
// results the result writer knows by their task type. Member names are the
// JSON keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tasks/TaskResult.h"
#include "tasks/TransparentJsonResult.h"

namespace tervane::measurement_library {

// ---------------------------------------------------------------------------
// "VYL": written without the base keys, every key only when set.

struct NativeVylRttDto {
    std::optional<uint64_t> rtt_ns;
    std::optional<uint64_t> relative_time_ns;
};

struct NativeVylRttInfoDto {
    std::optional<std::string> address;
    std::optional<std::vector<NativeVylRttDto>> rtts;
    std::optional<uint32_t> request_num_packets;
    std::optional<uint32_t> num_sent;
    std::optional<uint32_t> num_received;
    std::optional<uint32_t> num_error;
    std::optional<uint32_t> num_missing;
    std::optional<uint32_t> packet_size;
    std::optional<uint64_t> average_ns;
    std::optional<uint64_t> maximum_ns;
    std::optional<uint64_t> median_ns;
    std::optional<uint64_t> minimum_ns;
    std::optional<uint64_t> standard_deviation_ns;
};

struct NativeVylSpeedMeasurementRawDataItemDto {
    std::optional<uint32_t> stream_id;
    std::optional<uint64_t> relative_time_ns;
    std::optional<uint64_t> bytes;
    std::optional<uint64_t> bytes_including_slow_start;
};

// Carries nothing; present, it is written as {}.
struct NativeVylTrafficDto {};

struct NativeVylConnectionInfoDto {
    std::optional<NativeVylTrafficDto> agent_interface_total_traffic;
};

class NativeVylTaskResult : public TaskResult {
public:
    ~NativeVylTaskResult() override;

    std::optional<uint64_t> relative_start_time_ns;
    std::optional<uint64_t> relative_end_time_ns;
    std::optional<uint64_t> bytes_download;
    std::optional<uint64_t> bytes_download_including_slow_start;
    std::optional<uint64_t> bytes_upload;
    std::optional<uint64_t> bytes_upload_including_slow_start;
    std::optional<uint64_t> duration_rtt_ns;
    std::optional<uint64_t> duration_rtt_tcp_ns;
    std::optional<uint64_t> duration_download_ns;
    std::optional<uint64_t> duration_upload_ns;
    std::optional<uint64_t> relative_start_time_rtt_ns;
    std::optional<uint64_t> relative_start_time_download_ns;
    std::optional<uint64_t> relative_start_time_upload_ns;
    std::optional<NativeVylRttInfoDto> rtt_info;
    std::optional<NativeVylRttInfoDto> rtt_tcp_info;
    // One sample each, not a list.
    std::optional<NativeVylSpeedMeasurementRawDataItemDto> download_raw_data;
    std::optional<NativeVylSpeedMeasurementRawDataItemDto> upload_raw_data;
    std::optional<NativeVylConnectionInfoDto> connection_info;
};

// ---------------------------------------------------------------------------
// "KWIV": the older client's speed measurement.

struct KwivRttTcpPayloadSingleResult {
    int64_t rtt_client_ns = 0;
    int64_t rtt_server_ns = 0;
    int64_t time_end_rel_ns = 0;
    int64_t time_start_rel_ns = 0;
};

struct KwivRttTcpPayloadResult {
    std::vector<KwivRttTcpPayloadSingleResult> values;
};

class KwivTaskResult : public TaskResult {
public:
    ~KwivTaskResult() override;

    std::optional<std::string> res_id_test;
    int64_t res_time_start_s = 0;
    int64_t res_time_end_s = 0;
    std::optional<std::string> res_status;
    std::optional<std::string> res_status_msg;
    std::optional<std::string> res_version_client;
    std::optional<std::string> res_server_ip;
    int32_t res_server_port = 0;
    bool res_encrypt = false;
    std::optional<std::string> res_cipher;
    int64_t res_chunksize = 0;
    std::optional<std::string> res_tcp_congestion;
    int64_t res_total_bytes_dl = 0;
    int64_t res_total_bytes_ul = 0;
    std::optional<std::string> res_uname_sysname;
    std::optional<std::string> res_uname_nodename;
    std::optional<std::string> res_uname_release;
    std::optional<std::string> res_uname_version;
    std::optional<std::string> res_uname_machine;
    int32_t res_rtt_tcp_payload_num = 0;
    int64_t res_rtt_tcp_payload_client_ns = 0;
    int64_t res_rtt_tcp_payload_server_ns = 0;
    int32_t res_dl_num_flows = 0;
    int64_t res_dl_time_ns = 0;
    int64_t res_dl_bytes = 0;
    double res_dl_throughput_kbps = 0;
    int32_t res_ul_num_flows = 0;
    int64_t res_ul_time_ns = 0;
    int64_t res_ul_bytes = 0;
    double res_ul_throughput_kbps = 0;
    KwivRttTcpPayloadResult rtt_tcp_payload;
    int64_t test_ping_shortest = 0;
    std::optional<std::string> uuid;
    std::optional<std::string> opentest_uuid;
    std::optional<std::string> test_token;
};

// ---------------------------------------------------------------------------
// "BROWSERTIME" and "SELENIUM_BROWSER": page loads.

class BrowsertimeTaskResult : public TaskResult {
public:
    ~BrowsertimeTaskResult() override;

    std::string objective_url;
    std::unique_ptr<TransparentJsonResult> browsertime_result;
};

// The browser's navigation timing entry; the names are those of the W3C
// Navigation Timing attributes, times in milliseconds.
struct WindowPerformanceEntry {
    double connectEnd = 0;
    double connectStart = 0;
    int64_t decodedBodySize = 0;
    double domComplete = 0;
    double domContentLoadedEventEnd = 0;
    double domContentLoadedEventStart = 0;
    double domInteractive = 0;
    double domainLookupEnd = 0;
    double domainLookupStart = 0;
    double duration = 0;
    int64_t encodedBodySize = 0;
    std::string entryType;
    double fetchStart = 0;
    std::string initiatorType;
    double loadEventEnd = 0;
    double loadEventStart = 0;
    std::string name;
    std::string nextHopProtocol;
    int32_t redirectCount = 0;
    double redirectEnd = 0;
    double redirectStart = 0;
    double requestStart = 0;
    double responseEnd = 0;
    double responseStart = 0;
    double secureConnectionStart = 0;
    double startTime = 0;
    int64_t transferSize = 0;
    std::string type;
    double unloadEventEnd = 0;
    double unloadEventStart = 0;
    double workerStart = 0;
};

struct ResourceEntry {
    std::string url;
    double duration_ms = 0;
    double start_time_ms = 0;
    int64_t transfer_size = 0;
    std::string initiator_type;
};

struct SeleniumBrowserResult {
    WindowPerformanceEntry navigation_entry;
    std::vector<ResourceEntry> resources;
    double first_paint_start_time_ms = 0;
    double first_contentful_paint_start_time_ms = 0;
    double resources_total_duration_ms = 0;
    int64_t resources_total_transfer_size = 0;
};

class SeleniumBrowserTaskResult : public TaskResult {
public:
    ~SeleniumBrowserTaskResult() override;

    std::string objective_url;
    SeleniumBrowserResult selenium_browser_result;
};

// ---------------------------------------------------------------------------
// "EMAIL": delivery of one message from SMTP to IMAP.

// One relay hop of the message, from its "Received" header.
struct EmailRelay {
    std::string recv_from;
    std::string recv_by;
    std::string recv_via;
    std::vector<std::string> recv_with;
    std::string recv_id;
    std::string recv_for;
    std::string recv_date_time;
};

struct EmailHeaderInfo {
    std::vector<std::unique_ptr<EmailRelay>> relays;  // an empty pointer is written as null
    uint64_t header_count = 0;
    int32_t rpd_score = 0;
    bool has_dkim_signature = false;
    std::string authentication_results;
};

class EmailTaskResult : public TaskResult {
public:
    ~EmailTaskResult() override;

    std::string email_objective_smtp_host;
    uint16_t email_objective_smtp_port = 0;
    std::string email_objective_smtp_username;
    std::string email_objective_imap_host;
    uint16_t email_objective_imap_port = 0;
    std::string email_objective_imap_username;
    std::string email_objective_imap_mailbox_name;
    std::string email_objective_from_email;
    std::string email_objective_from_name;
    std::string email_objective_to_email;
    std::string email_objective_to_name;
    uint64_t email_objective_smtp_connect_timeout_ns = 0;
    uint64_t email_objective_imap_connect_timeout_ns = 0;
    uint64_t email_objective_imap_search_delay_ns = 0;
    int32_t email_objective_imap_max_search_attempts = 0;
    bool email_objective_delete_message_afterwards = false;
    bool email_objective_fail_if_message_cannot_be_fetched = false;
    uint64_t email_result_smtp_connection_start_ns = 0;
    uint64_t email_result_smtp_connection_duration_ns = 0;
    uint64_t email_result_smtp_authentication_start_ns = 0;
    uint64_t email_result_smtp_authentication_duration_ns = 0;
    uint64_t email_result_smtp_send_mail_start_ns = 0;
    uint64_t email_result_smtp_send_mail_duration_ns = 0;
    uint64_t email_result_imap_connection_start_ns = 0;
    uint64_t email_result_imap_connection_duration_ns = 0;
    uint64_t email_result_imap_authentication_start_ns = 0;
    uint64_t email_result_imap_authentication_duration_ns = 0;
    uint64_t email_result_imap_select_start_ns = 0;
    uint64_t email_result_imap_select_duration_ns = 0;
    uint64_t email_result_imap_fetch_start_ns = 0;
    uint64_t email_result_imap_fetch_duration_ns = 0;
    uint64_t email_result_imap_remove_start_ns = 0;
    uint64_t email_result_imap_remove_duration_ns = 0;
    uint64_t email_result_message_sent_to_available_duration_ns = 0;
    std::string email_result_message_sent_date_time;
    std::string email_result_message_available_date_time;
    std::string email_result_message_header_date_time;
    std::unique_ptr<EmailHeaderInfo> email_result_header_info;
    std::string email_result_task_error;
    int32_t email_result_imap_search_attempts = 0;
    bool email_result_imap_message_delete_successful = false;
};

// ---------------------------------------------------------------------------
// "MULTICAST_RTP"

class MulticastRtpTaskResult : public TaskResult {
public:
    ~MulticastRtpTaskResult() override;

    uint16_t multicast_rtp_objective_port = 0;
    std::string multicast_rtp_objective_multicast_address;
    uint64_t multicast_rtp_objective_stream_duration_ns = 0;
    uint64_t multicast_rtp_objective_buffer_ns = 0;
    int32_t multicast_rtp_result_num_packets = 0;
    int32_t multicast_rtp_result_sequence_error = 0;
    int64_t multicast_rtp_result_mean_jitter = 0;
    int64_t multicast_rtp_result_max_jitter = 0;
    int64_t multicast_rtp_result_skew = 0;
    int64_t multicast_rtp_result_max_delta = 0;
    int32_t multicast_rtp_result_short_seq = 0;
    int32_t multicast_rtp_result_long_seq = 0;
    int32_t multicast_rtp_result_stalls = 0;
    int64_t multicast_rtp_result_avg_stall_time = 0;
    int32_t multicast_rtp_result_sample_rate = 0;
};

// ---------------------------------------------------------------------------
// "VOIP_PJSIP"

struct VoipResultContainer {
    double min = 0;
    double avg = 0;
    double max = 0;
};

// Written "lost", "discard", "duplicate", "reorder", then "total".
struct VoipResultPackets {
    int64_t total = 0;
    int64_t lost = 0;
    int64_t discard = 0;
    int64_t duplicate = 0;
    int64_t reorder = 0;
};

struct VoipPjsipConcreteTaskResult {
    std::unique_ptr<VoipResultContainer> jitter;
    std::unique_ptr<VoipResultContainer> raw_jitter;
    std::unique_ptr<VoipResultContainer> ipdv;
    std::unique_ptr<VoipResultContainer> rtt;
    std::unique_ptr<VoipResultPackets> transmitted_packets;
    std::unique_ptr<VoipResultPackets> received_packets;
    int32_t average_noise_level = 0;
    int32_t average_signal_level = 0;
    int32_t median_noise_level = 0;
    int32_t median_signal_level = 0;
    int64_t round_trip_delay = 0;
    int64_t end_system_delay = 0;
    int64_t call_setup_msec = 0;
    double outgoing_estimated_mos = 0;
    double incoming_estimated_mos = 0;
    bool register_successful = false;
    bool call_successful = false;
};

class VoipPjsipTaskResult : public TaskResult {
public:
    ~VoipPjsipTaskResult() override;

    std::string voip_pjsip_objective_call_to_uri;
    std::string voip_pjsip_objective_public_address;
    std::string voip_pjsip_objective_credentials_server;
    std::string voip_pjsip_objective_credentials_id;
    std::string voip_pjsip_objective_credentials_username;
    std::string voip_pjsip_objective_credentials_realm;
    uint64_t voip_pjsip_objective_server_register_timeout_ns = 0;
    uint64_t voip_pjsip_objective_call_duration_ns = 0;
    std::unique_ptr<VoipPjsipConcreteTaskResult> voip_pjsip_result;
};

}  // namespace tervane::measurement_library
