#include "json/TaskResultJson.h"

#include <boost/describe/class.hpp>

#include <array>
#include <exception>
#include <iostream>
#include <string_view>

#include "helper/BoostJsonHelper.h"
#include "json/TaskTypeName.h"

namespace tervane::measurement_library {

// Descriptor order is key order. The base keys come in an order of their own,
// not that of the declaration; objective_timeout is never written.
BOOST_DESCRIBE_STRUCT(TaskResult, (),
                      (objective_id, objective_concurrency_group, objective_task_type, test_type, qos_test_uid,
                       status, start_time_ns, duration_ns, error_message))

BOOST_DESCRIBE_STRUCT(TcpTaskResult, (TaskResult),
                      (tcp_objective_in_port, tcp_objective_out_port, tcp_result_in, tcp_result_out,
                       tcp_result_in_response, tcp_result_out_response))
BOOST_DESCRIBE_STRUCT(UdpTaskResult, (TaskResult),
                      (udp_result_out_num_packets, udp_result_out_packet_loss_rate, udp_result_out_rtt_avg_ns,
                       udp_result_out_rtts, udp_result_out_response_num_packets, udp_objective_out_num_packets,
                       udp_objective_out_port, udp_objective_delay, udp_objective_timeout))
BOOST_DESCRIBE_STRUCT(SipTaskResult, (TaskResult),
                      (sip_objective_port, sip_objective_count, sip_objective_from, sip_objective_to,
                       sip_objective_call_duration, sip_objective_via, sip_result_ccsr, sip_result_cssr,
                       sip_result_dcr, sip_result))
BOOST_DESCRIBE_STRUCT(NonTransparentProxyTaskResult, (TaskResult),
                      (nontransproxy_objective_port, nontransproxy_objective_request, nontransproxy_result_response,
                       nontransproxy_result))
BOOST_DESCRIBE_STRUCT(VoipTaskResult, (TaskResult),
                      (voip_objective_payload, voip_objective_buffer, voip_objective_out_port,
                       voip_objective_call_duration, voip_objective_bits_per_sample, voip_objective_sample_rate,
                       voip_objective_delay, voip_result_status, voip_result_in_max_jitter,
                       voip_result_in_mean_jitter, voip_result_in_max_delta, voip_result_in_num_packets,
                       voip_result_in_skew, voip_result_out_max_jitter, voip_result_out_mean_jitter,
                       voip_result_out_max_delta, voip_result_out_num_packets, voip_result_out_skew,
                       voip_result_in_sequence_error, voip_result_out_sequence_error, voip_result_in_short_seq,
                       voip_result_out_short_seq, voip_result_in_long_seq, voip_result_out_long_seq))
BOOST_DESCRIBE_STRUCT(DnsEntry, (), (dns_result_address, dns_result_ttl))
BOOST_DESCRIBE_STRUCT(DnsTaskResult, (TaskResult),
                      (dns_objective_host, dns_objective_dns_record, dns_objective_resolver, dns_result_info,
                       dns_result_status, dns_result_entries_found, dns_result_duration, dns_result_entries))
BOOST_DESCRIBE_STRUCT(PathElement, (), (time, host))
BOOST_DESCRIBE_STRUCT(TracerouteTaskResult, (TaskResult),
                      (traceroute_result_status, traceroute_result_duration, traceroute_result_hops,
                       traceroute_result_details, traceroute_objective_max_hops, traceroute_objective_host))
BOOST_DESCRIBE_STRUCT(HttpProxyTaskResult, (TaskResult),
                      (http_objective_range, http_objective_url, http_result_hash, http_result_status,
                       http_result_length, http_result_header))

BOOST_DESCRIBE_STRUCT(ProgramTaskResult, (TaskResult), (task_name, result, output))
BOOST_DESCRIBE_STRUCT(BaseMeasurementKitResult, (TaskResult), (mkit_result, mkit_status))
BOOST_DESCRIBE_STRUCT(CommandLineTaskResult, (TaskResult), (result_string, error_string, exit_code))
BOOST_DESCRIBE_STRUCT(OoklaSpeedtestEmbeddedTaskResult, (TaskResult), (ookla_speedtest_embedded_result))
BOOST_DESCRIBE_STRUCT(OoklaSpeedtestCliTaskResult, (TaskResult), (ookla_speedtest_cli_result))
BOOST_DESCRIBE_STRUCT(JavaTaskResult, (TaskResult), ())

// No bases on purpose: this result carries none of the base keys.
BOOST_DESCRIBE_STRUCT(NativeVylTaskResult, (),
                      (relative_start_time_ns, relative_end_time_ns, bytes_download,
                       bytes_download_including_slow_start, bytes_upload, bytes_upload_including_slow_start,
                       duration_rtt_ns, duration_rtt_tcp_ns, duration_download_ns, duration_upload_ns,
                       relative_start_time_rtt_ns, relative_start_time_download_ns, relative_start_time_upload_ns,
                       rtt_info, rtt_tcp_info, download_raw_data, upload_raw_data, connection_info))
BOOST_DESCRIBE_STRUCT(NativeVylRttInfoDto, (),
                      (address, rtts, request_num_packets, num_sent, num_received, num_error, num_missing,
                       packet_size, average_ns, maximum_ns, median_ns, minimum_ns, standard_deviation_ns))
BOOST_DESCRIBE_STRUCT(NativeVylRttDto, (), (rtt_ns, relative_time_ns))
BOOST_DESCRIBE_STRUCT(NativeVylSpeedMeasurementRawDataItemDto, (),
                      (stream_id, relative_time_ns, bytes, bytes_including_slow_start))
BOOST_DESCRIBE_STRUCT(NativeVylConnectionInfoDto, (), (agent_interface_total_traffic))

BOOST_DESCRIBE_STRUCT(KwivRttTcpPayloadSingleResult, (),
                      (rtt_client_ns, rtt_server_ns, time_end_rel_ns, time_start_rel_ns))
BOOST_DESCRIBE_STRUCT(KwivRttTcpPayloadResult, (), (values))
BOOST_DESCRIBE_STRUCT(KwivTaskResult, (TaskResult),
                      (res_id_test, res_time_start_s, res_time_end_s, res_status, res_status_msg,
                       res_version_client, res_server_ip, res_server_port, res_encrypt, res_cipher, res_chunksize,
                       res_tcp_congestion, res_total_bytes_dl, res_total_bytes_ul, res_uname_sysname,
                       res_uname_nodename, res_uname_release, res_uname_version, res_uname_machine,
                       res_rtt_tcp_payload_num, res_rtt_tcp_payload_client_ns, res_rtt_tcp_payload_server_ns,
                       res_dl_num_flows, res_dl_time_ns, res_dl_bytes, res_dl_throughput_kbps, res_ul_num_flows,
                       res_ul_time_ns, res_ul_bytes, res_ul_throughput_kbps, rtt_tcp_payload, test_ping_shortest,
                       uuid, opentest_uuid, test_token))

BOOST_DESCRIBE_STRUCT(BrowsertimeTaskResult, (TaskResult), (objective_url, browsertime_result))
BOOST_DESCRIBE_STRUCT(WindowPerformanceEntry, (),
                      (connectEnd, connectStart, decodedBodySize, domComplete, domContentLoadedEventEnd,
                       domContentLoadedEventStart, domInteractive, domainLookupEnd, domainLookupStart, duration,
                       encodedBodySize, entryType, fetchStart, initiatorType, loadEventEnd, loadEventStart, name,
                       nextHopProtocol, redirectCount, redirectEnd, redirectStart, requestStart, responseEnd,
                       responseStart, secureConnectionStart, startTime, transferSize, type, unloadEventEnd,
                       unloadEventStart, workerStart))
BOOST_DESCRIBE_STRUCT(ResourceEntry, (), (url, duration_ms, start_time_ms, transfer_size, initiator_type))
BOOST_DESCRIBE_STRUCT(SeleniumBrowserResult, (),
                      (navigation_entry, resources, first_paint_start_time_ms, first_contentful_paint_start_time_ms,
                       resources_total_duration_ms, resources_total_transfer_size))
BOOST_DESCRIBE_STRUCT(SeleniumBrowserTaskResult, (TaskResult), (objective_url, selenium_browser_result))

BOOST_DESCRIBE_STRUCT(EmailRelay, (),
                      (recv_from, recv_by, recv_via, recv_with, recv_id, recv_for, recv_date_time))
BOOST_DESCRIBE_STRUCT(EmailTaskResult, (TaskResult),
                      (email_objective_smtp_host, email_objective_smtp_port, email_objective_smtp_username,
                       email_objective_imap_host, email_objective_imap_port, email_objective_imap_username,
                       email_objective_imap_mailbox_name, email_objective_from_email, email_objective_from_name,
                       email_objective_to_email, email_objective_to_name, email_objective_smtp_connect_timeout_ns,
                       email_objective_imap_connect_timeout_ns, email_objective_imap_search_delay_ns,
                       email_objective_imap_max_search_attempts, email_objective_delete_message_afterwards,
                       email_objective_fail_if_message_cannot_be_fetched, email_result_smtp_connection_start_ns,
                       email_result_smtp_connection_duration_ns, email_result_smtp_authentication_start_ns,
                       email_result_smtp_authentication_duration_ns, email_result_smtp_send_mail_start_ns,
                       email_result_smtp_send_mail_duration_ns, email_result_imap_connection_start_ns,
                       email_result_imap_connection_duration_ns, email_result_imap_authentication_start_ns,
                       email_result_imap_authentication_duration_ns, email_result_imap_select_start_ns,
                       email_result_imap_select_duration_ns, email_result_imap_fetch_start_ns,
                       email_result_imap_fetch_duration_ns, email_result_imap_remove_start_ns,
                       email_result_imap_remove_duration_ns, email_result_message_sent_to_available_duration_ns,
                       email_result_message_sent_date_time, email_result_message_available_date_time,
                       email_result_message_header_date_time, email_result_header_info, email_result_task_error,
                       email_result_imap_search_attempts, email_result_imap_message_delete_successful))

BOOST_DESCRIBE_STRUCT(MulticastRtpTaskResult, (TaskResult),
                      (multicast_rtp_objective_port, multicast_rtp_objective_multicast_address,
                       multicast_rtp_objective_stream_duration_ns, multicast_rtp_objective_buffer_ns,
                       multicast_rtp_result_num_packets, multicast_rtp_result_sequence_error,
                       multicast_rtp_result_mean_jitter, multicast_rtp_result_max_jitter, multicast_rtp_result_skew,
                       multicast_rtp_result_max_delta, multicast_rtp_result_short_seq, multicast_rtp_result_long_seq,
                       multicast_rtp_result_stalls, multicast_rtp_result_avg_stall_time,
                       multicast_rtp_result_sample_rate))

BOOST_DESCRIBE_STRUCT(VoipResultContainer, (), (min, avg, max))
BOOST_DESCRIBE_STRUCT(VoipResultPackets, (), (lost, discard, duplicate, reorder, total))
BOOST_DESCRIBE_STRUCT(VoipPjsipConcreteTaskResult, (),
                      (jitter, raw_jitter, ipdv, rtt, transmitted_packets, received_packets, average_noise_level,
                       average_signal_level, median_noise_level, median_signal_level, round_trip_delay,
                       end_system_delay, call_setup_msec, outgoing_estimated_mos, incoming_estimated_mos,
                       register_successful, call_successful))
BOOST_DESCRIBE_STRUCT(VoipPjsipTaskResult, (TaskResult),
                      (voip_pjsip_objective_call_to_uri, voip_pjsip_objective_public_address,
                       voip_pjsip_objective_credentials_server, voip_pjsip_objective_credentials_id,
                       voip_pjsip_objective_credentials_username, voip_pjsip_objective_credentials_realm,
                       voip_pjsip_objective_server_register_timeout_ns, voip_pjsip_objective_call_duration_ns,
                       voip_pjsip_result))

void resultToValue(boost::json::value& value, const std::string& result) {
    try {
        value = boost::json::parse(result, value.storage());
    } catch (const std::exception& error) {
        std::cout << "Error during JSON parse: " << error.what() << std::endl;
        value = nullptr;
    }
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const TransparentJsonResult& raw) {
    resultToValue(value, raw.result);
}

#define VYL_DESCRIBED_RESULT_WRITER(Type)                                                          \
    void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const Type& source) { \
        writeDescribed(value, source);                                                             \
    }

VYL_DESCRIBED_RESULT_WRITER(TcpTaskResult)
VYL_DESCRIBED_RESULT_WRITER(UdpTaskResult)
VYL_DESCRIBED_RESULT_WRITER(SipTaskResult)
VYL_DESCRIBED_RESULT_WRITER(NonTransparentProxyTaskResult)
VYL_DESCRIBED_RESULT_WRITER(VoipTaskResult)
VYL_DESCRIBED_RESULT_WRITER(DnsTaskResult)
VYL_DESCRIBED_RESULT_WRITER(DnsEntry)
VYL_DESCRIBED_RESULT_WRITER(TracerouteTaskResult)
VYL_DESCRIBED_RESULT_WRITER(PathElement)
VYL_DESCRIBED_RESULT_WRITER(HttpProxyTaskResult)

VYL_DESCRIBED_RESULT_WRITER(ProgramTaskResult)
VYL_DESCRIBED_RESULT_WRITER(BaseMeasurementKitResult)
VYL_DESCRIBED_RESULT_WRITER(CommandLineTaskResult)
VYL_DESCRIBED_RESULT_WRITER(OoklaSpeedtestEmbeddedTaskResult)
VYL_DESCRIBED_RESULT_WRITER(OoklaSpeedtestCliTaskResult)
VYL_DESCRIBED_RESULT_WRITER(JavaTaskResult)

VYL_DESCRIBED_RESULT_WRITER(NativeVylTaskResult)
VYL_DESCRIBED_RESULT_WRITER(NativeVylRttInfoDto)
VYL_DESCRIBED_RESULT_WRITER(NativeVylRttDto)
VYL_DESCRIBED_RESULT_WRITER(NativeVylSpeedMeasurementRawDataItemDto)
VYL_DESCRIBED_RESULT_WRITER(NativeVylConnectionInfoDto)

VYL_DESCRIBED_RESULT_WRITER(KwivTaskResult)
VYL_DESCRIBED_RESULT_WRITER(KwivRttTcpPayloadResult)
VYL_DESCRIBED_RESULT_WRITER(KwivRttTcpPayloadSingleResult)

VYL_DESCRIBED_RESULT_WRITER(BrowsertimeTaskResult)
VYL_DESCRIBED_RESULT_WRITER(SeleniumBrowserTaskResult)
VYL_DESCRIBED_RESULT_WRITER(SeleniumBrowserResult)
VYL_DESCRIBED_RESULT_WRITER(WindowPerformanceEntry)
VYL_DESCRIBED_RESULT_WRITER(ResourceEntry)

VYL_DESCRIBED_RESULT_WRITER(EmailTaskResult)
VYL_DESCRIBED_RESULT_WRITER(EmailRelay)

VYL_DESCRIBED_RESULT_WRITER(MulticastRtpTaskResult)

VYL_DESCRIBED_RESULT_WRITER(VoipPjsipTaskResult)
VYL_DESCRIBED_RESULT_WRITER(VoipPjsipConcreteTaskResult)
VYL_DESCRIBED_RESULT_WRITER(VoipResultContainer)
VYL_DESCRIBED_RESULT_WRITER(VoipResultPackets)

#undef VYL_DESCRIBED_RESULT_WRITER

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const NativeVylTrafficDto&) {
    value.emplace_object();
}

// The relay list holds owning pointers, which the library's array conversion
// does not know; an empty one stands as null at its place.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const EmailHeaderInfo& info) {
    boost::json::object& object = value.emplace_object();
    boost::json::array& relays = object["relays"].emplace_array();
    relays.reserve(info.relays.size());
    for (const std::unique_ptr<EmailRelay>& relay : info.relays) {
        if (relay) {
            relays.push_back(boost::json::value_from(*relay, object.storage()));
        } else {
            relays.emplace_back(nullptr);
        }
    }
    insert(object, "header_count", info.header_count);
    insert(object, "rpd_score", info.rpd_score);
    insert(object, "has_dkim_signature", info.has_dkim_signature);
    insert(object, "authentication_results", info.authentication_results);
}

namespace {

using ResultWriter = bool (*)(boost::json::value&, const TaskResult&);

struct ResultRow {
    std::string_view typeName;
    TaskTypeMatch match;
    ResultWriter write;
};

// False, and nothing written, when the result is not of the row's class.
template <class Result>
bool writeAs(boost::json::value& value, const TaskResult& result) {
    const auto* concrete = dynamic_cast<const Result*>(&result);
    if (concrete == nullptr) {
        return false;
    }
    boost::json::value_from(*concrete, value);
    return true;
}

// The task picks the embedded class only for the type text in capitals, the
// table finds this row whatever the case: an Ookla result of the
// command-line class under "ookla_speedtest_embedded" is written by its own
// class rather than lost as a null.
bool writeOoklaEmbedded(boost::json::value& value, const TaskResult& result) {
    return writeAs<OoklaSpeedtestEmbeddedTaskResult>(value, result) ||
           writeAs<OoklaSpeedtestCliTaskResult>(value, result);
}

constexpr auto wholeName = TaskTypeMatch::WholeNameIgnoringCase;

// First match wins; the order is that of the configuration dispatcher.
constexpr std::array<ResultRow, 20> resultRows{{
    {"TCP", wholeName, &writeAs<TcpTaskResult>},
    {"UDP", wholeName, &writeAs<UdpTaskResult>},
    {"SIP", wholeName, &writeAs<SipTaskResult>},
    {"NON_TRANSPARENT_PROXY", wholeName, &writeAs<NonTransparentProxyTaskResult>},
    {"VOIP", wholeName, &writeAs<VoipTaskResult>},
    {"DNS", wholeName, &writeAs<DnsTaskResult>},
    {"TRACEROUTE", wholeName, &writeAs<TracerouteTaskResult>},
    {"HTTP_PROXY", wholeName, &writeAs<HttpProxyTaskResult>},
    {"VYL", wholeName, &writeAs<NativeVylTaskResult>},
    {"MKIT_", TaskTypeMatch::PrefixWithCase, &writeAs<BaseMeasurementKitResult>},
    {"BROWSERTIME", wholeName, &writeAs<BrowsertimeTaskResult>},
    {"CMDLINE", wholeName, &writeAs<CommandLineTaskResult>},
    {"EMAIL", wholeName, &writeAs<EmailTaskResult>},
    {"MULTICAST_RTP", wholeName, &writeAs<MulticastRtpTaskResult>},
    {"OOKLA_SPEEDTEST_EMBEDDED", wholeName, &writeOoklaEmbedded},
    {"OOKLA_SPEEDTEST_CLI", wholeName, &writeAs<OoklaSpeedtestCliTaskResult>},
    {"PROGRAM", wholeName, &writeAs<ProgramTaskResult>},
    {"KWIV", wholeName, &writeAs<KwivTaskResult>},
    {"SELENIUM_BROWSER", wholeName, &writeAs<SeleniumBrowserTaskResult>},
    {"VOIP_PJSIP", wholeName, &writeAs<VoipPjsipTaskResult>},
}};

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const TaskResult* result) {
    if (result == nullptr) {
        return;
    }
    // Program results carry "PROGRAM_<name>" and the like as their type, so
    // their class alone decides; the table below may write the same object again.
    if (const auto* program = dynamic_cast<const ProgramTaskResult*>(result)) {
        std::cerr << "we have a program task here: " << program->task_name << std::endl;
        boost::json::value_from(*program, value);
    }
    // Its text must stay the report's placeholder, whatever its type text says.
    if (const auto* java = dynamic_cast<const JavaTaskResult*>(result)) {
        boost::json::value_from(*java, value);
        return;
    }
    for (const ResultRow& row : resultRows) {
        if (matchesTaskType(result->objective_task_type, row.typeName, row.match)) {
            row.write(value, *result);
            return;
        }
    }
}

}  // namespace tervane::measurement_library
