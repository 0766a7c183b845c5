#include "json/TaskResultJson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "helper/BoostJsonHelper.h"
#include "tasks/VylTaskResult.h"

namespace tervane::measurement_library {
namespace {

// What the report does with a result: the writer, then the compact text.
std::string written(const TaskResult* result) {
    return BoostJsonHelper::serialize(boost::json::value_from(result));
}

std::string written(const TaskResult& result) { return written(&result); }

template <class Result>
std::unique_ptr<Result> withBase(const std::string& taskType) {
    auto result = std::make_unique<Result>();
    result->objective_id = 7;
    result->qos_test_uid = "7";
    result->objective_concurrency_group = 2;
    result->objective_task_type = taskType;
    result->test_type = taskType;
    result->objective_timeout = 5000;  // never written
    result->status = "OK";
    result->start_time_ns = 1000;
    result->duration_ns = 250;
    return result;
}

// The base keys as withBase fills them, without the closing brace.
std::string baseText(const std::string& taskType) {
    return R"({"objective_id":7,"objective_concurrency_group":2,"objective_task_type":")" + taskType +
           R"(","test_type":")" + taskType + R"(","qos_test_uid":"7","status":"OK","start_time_ns":1000,"duration_ns":250)";
}

std::vector<std::string> keysOf(const std::string& text) {
    std::vector<std::string> keys;
    const boost::json::value value = boost::json::parse(text);
    for (const auto& member : value.as_object()) {
        keys.emplace_back(member.key());
    }
    return keys;
}

struct ClassCase {
    const char* name;
    std::function<std::unique_ptr<TaskResult>()> make;
    std::string expected;  // compact text: the key order is part of what is checked
};

// One case per result class the writer knows, each member set to a value that
// is not its default, so a key written from the wrong member or in the wrong
// place shows.
std::vector<ClassCase> classCases() {
    std::vector<ClassCase> cases;

    cases.push_back({"tcp",
                     [] {
                         auto r = withBase<TcpTaskResult>("TCP");
                         r->tcp_objective_in_port = 80;
                         r->tcp_objective_out_port = 65535;
                         r->tcp_result_in = "OK";
                         r->tcp_result_out = "FAIL";
                         r->tcp_result_in_response = "HELLO";
                         r->tcp_result_out_response = "";
                         return r;
                     },
                     baseText("TCP") +
                         R"(,"tcp_objective_in_port":80,"tcp_objective_out_port":65535,"tcp_result_in":"OK","tcp_result_out":"FAIL","tcp_result_in_response":"HELLO","tcp_result_out_response":""})"});

    cases.push_back({"udp",
                     [] {
                         auto r = withBase<UdpTaskResult>("UDP");
                         r->udp_result_out_num_packets = 3;
                         r->udp_result_out_packet_loss_rate = 33;
                         r->udp_result_out_rtt_avg_ns = 1500;
                         r->udp_result_out_rtts = {{"0", 1000}, {"2", 2000}};
                         r->udp_result_out_response_num_packets = 2;
                         r->udp_objective_out_num_packets = 4;
                         r->udp_objective_out_port = 4242;
                         r->udp_objective_delay = 300;
                         r->udp_objective_timeout = 9000;
                         return r;
                     },
                     baseText("UDP") +
                         R"(,"udp_result_out_num_packets":3,"udp_result_out_packet_loss_rate":33,"udp_result_out_rtt_avg_ns":1500,"udp_result_out_rtts":{"0":1000,"2":2000},"udp_result_out_response_num_packets":2,"udp_objective_out_num_packets":4,"udp_objective_out_port":4242,"udp_objective_delay":300,"udp_objective_timeout":9000})"});

    cases.push_back({"sip",
                     [] {
                         auto r = withBase<SipTaskResult>("SIP");
                         r->sip_objective_port = "5060";
                         r->sip_objective_count = "3";
                         r->sip_objective_from = "a@x";
                         r->sip_objective_to = "b@y";
                         r->sip_objective_call_duration = "1000";
                         r->sip_objective_via = "v";
                         r->sip_result_ccsr = 0.5F;
                         r->sip_result_cssr = 1.0F;
                         r->sip_result_dcr = 0.0F;
                         r->sip_result = "OK";
                         return r;
                     },
                     baseText("SIP") +
                         R"(,"sip_objective_port":"5060","sip_objective_count":"3","sip_objective_from":"a@x","sip_objective_to":"b@y","sip_objective_call_duration":"1000","sip_objective_via":"v","sip_result_ccsr":5E-1,"sip_result_cssr":1E0,"sip_result_dcr":0E0,"sip_result":"OK"})"});

    cases.push_back({"non-transparent proxy",
                     [] {
                         auto r = withBase<NonTransparentProxyTaskResult>("NON_TRANSPARENT_PROXY");
                         r->nontransproxy_objective_port = 8080;
                         r->nontransproxy_objective_request = "GET";
                         r->nontransproxy_result_response = "GET";
                         r->nontransproxy_result = "OK";
                         return r;
                     },
                     baseText("NON_TRANSPARENT_PROXY") +
                         R"(,"nontransproxy_objective_port":8080,"nontransproxy_objective_request":"GET","nontransproxy_result_response":"GET","nontransproxy_result":"OK"})"});

    cases.push_back(
        {"voip",
         [] {
             auto r = withBase<VoipTaskResult>("VOIP");
             r->voip_objective_payload = 8;
             r->voip_objective_buffer = 100;
             r->voip_objective_out_port = 5004;
             r->voip_objective_call_duration = 2000;
             r->voip_objective_bits_per_sample = 16;
             r->voip_objective_sample_rate = 8000;
             r->voip_objective_delay = 20;
             r->voip_result_status = "OK";
             r->voip_result_in_max_jitter = -1;
             r->voip_result_in_mean_jitter = -2;
             r->voip_result_in_max_delta = 18446744073709551615ULL;
             r->voip_result_in_num_packets = 4;
             r->voip_result_in_skew = -5;
             r->voip_result_out_max_jitter = 6;
             r->voip_result_out_mean_jitter = 7;
             r->voip_result_out_max_delta = -8;
             r->voip_result_out_num_packets = 9;
             r->voip_result_out_skew = 10;
             r->voip_result_in_sequence_error = 11;
             r->voip_result_out_sequence_error = 12;
             r->voip_result_in_short_seq = 13;
             r->voip_result_out_short_seq = 14;
             r->voip_result_in_long_seq = 15;
             r->voip_result_out_long_seq = 16;
             return r;
         },
         baseText("VOIP") +
             R"(,"voip_objective_payload":8,"voip_objective_buffer":100,"voip_objective_out_port":5004,"voip_objective_call_duration":2000,"voip_objective_bits_per_sample":16,"voip_objective_sample_rate":8000,"voip_objective_delay":20,"voip_result_status":"OK","voip_result_in_max_jitter":-1,"voip_result_in_mean_jitter":-2,"voip_result_in_max_delta":18446744073709551615,"voip_result_in_num_packets":4,"voip_result_in_skew":-5,"voip_result_out_max_jitter":6,"voip_result_out_mean_jitter":7,"voip_result_out_max_delta":-8,"voip_result_out_num_packets":9,"voip_result_out_skew":10,"voip_result_in_sequence_error":11,"voip_result_out_sequence_error":12,"voip_result_in_short_seq":13,"voip_result_out_short_seq":14,"voip_result_in_long_seq":15,"voip_result_out_long_seq":16})"});

    cases.push_back({"dns",
                     [] {
                         auto r = withBase<DnsTaskResult>("DNS");
                         r->dns_objective_host = "example.org";
                         r->dns_objective_dns_record = "A";
                         r->dns_objective_resolver = "9.9.9.9";
                         r->dns_result_info = "NOERROR";
                         r->dns_result_status = "OK";
                         r->dns_result_entries_found = 2;
                         r->dns_result_duration = 1234;
                         r->dns_result_entries = {{"192.0.2.1", 60}, {"192.0.2.2", 120}};
                         return r;
                     },
                     baseText("DNS") +
                         R"(,"dns_objective_host":"example.org","dns_objective_dns_record":"A","dns_objective_resolver":"9.9.9.9","dns_result_info":"NOERROR","dns_result_status":"OK","dns_result_entries_found":2,"dns_result_duration":1234,"dns_result_entries":[{"dns_result_address":"192.0.2.1","dns_result_ttl":60},{"dns_result_address":"192.0.2.2","dns_result_ttl":120}]})"});

    cases.push_back({"traceroute",
                     [] {
                         auto r = withBase<TracerouteTaskResult>("TRACEROUTE");
                         r->traceroute_result_status = "OK";
                         r->traceroute_result_duration = 99;
                         r->traceroute_result_hops = 2;
                         r->traceroute_result_details = {{"192.0.2.1", 5}, {"*", 0}};
                         r->traceroute_objective_max_hops = 30;
                         r->traceroute_objective_host = "example.org";
                         return r;
                     },
                     baseText("TRACEROUTE") +
                         R"(,"traceroute_result_status":"OK","traceroute_result_duration":99,"traceroute_result_hops":2,"traceroute_result_details":[{"time":5,"host":"192.0.2.1"},{"time":0,"host":"*"}],"traceroute_objective_max_hops":30,"traceroute_objective_host":"example.org"})"});

    cases.push_back({"http proxy",
                     [] {
                         auto r = withBase<HttpProxyTaskResult>("HTTP_PROXY");
                         r->http_objective_range = "bytes=0-9";
                         r->http_objective_url = "http://example.org/";
                         r->http_result_hash = "abc";
                         r->http_result_status = "200";
                         r->http_result_length = "10";
                         r->http_result_header = "Server: x";
                         return r;
                     },
                     baseText("HTTP_PROXY") +
                         R"(,"http_objective_range":"bytes=0-9","http_objective_url":"http://example.org/","http_result_hash":"abc","http_result_status":"200","http_result_length":"10","http_result_header":"Server: x"})"});

    cases.push_back({"program",
                     [] {
                         auto r = withBase<ProgramTaskResult>("PROGRAM");
                         r->task_name = "PROGRAM_SYSTEM_PROFILE";
                         r->result = "OK";
                         r->output = "line1\nline2";
                         return r;
                     },
                     baseText("PROGRAM") +
                         R"(,"task_name":"PROGRAM_SYSTEM_PROFILE","result":"OK","output":"line1\nline2"})"});

    cases.push_back({"miniooni",
                     [] {
                         auto r = withBase<BaseMeasurementKitResult>("MKIT_DASH");
                         r->mkit_result = std::make_unique<TransparentJsonResult>(R"({"b":1,"a":[true,null]})");
                         r->mkit_status = "OK";
                         return r;
                     },
                     baseText("MKIT_DASH") + R"(,"mkit_result":{"b":1,"a":[true,null]},"mkit_status":"OK"})"});

    cases.push_back({"command line",
                     [] {
                         auto r = withBase<CommandLineTaskResult>("CMDLINE");
                         r->result_string = R"({"x":1})";
                         r->error_string = "warn";
                         r->exit_code = -1;
                         return r;
                     },
                     baseText("CMDLINE") + R"(,"result_string":"{\"x\":1}","error_string":"warn","exit_code":-1})"});

    cases.push_back({"ookla embedded",
                     [] {
                         auto r = withBase<OoklaSpeedtestEmbeddedTaskResult>("OOKLA_SPEEDTEST_EMBEDDED");
                         r->ookla_speedtest_embedded_result = std::make_unique<TransparentJsonResult>("[1,2]");
                         return r;
                     },
                     baseText("OOKLA_SPEEDTEST_EMBEDDED") + R"(,"ookla_speedtest_embedded_result":[1,2]})"});

    // The writer row found by the type text wants the other class; the
    // result is written by its own class rather than lost.
    cases.push_back({"ookla cli result under the embedded type in lower case",
                     [] {
                         auto r = withBase<OoklaSpeedtestCliTaskResult>("ookla_speedtest_embedded");
                         r->ookla_speedtest_cli_result = std::make_unique<TransparentJsonResult>(R"({"a":1})");
                         return r;
                     },
                     baseText("ookla_speedtest_embedded") + R"(,"ookla_speedtest_cli_result":{"a":1}})"});

    cases.push_back({"ookla cli without output",
                     [] { return withBase<OoklaSpeedtestCliTaskResult>("OOKLA_SPEEDTEST_CLI"); },
                     baseText("OOKLA_SPEEDTEST_CLI") + R"(,"ookla_speedtest_cli_result":null})"});

    cases.push_back({"native vyl",
                     [] {
                         auto r = withBase<NativeVylTaskResult>("VYL");
                         r->relative_start_time_ns = 1;
                         r->relative_end_time_ns = 2;
                         r->bytes_download = 3;
                         r->bytes_download_including_slow_start = 4;
                         r->bytes_upload = 5;
                         r->bytes_upload_including_slow_start = 6;
                         r->duration_rtt_ns = 7;
                         r->duration_rtt_tcp_ns = 8;
                         r->duration_download_ns = 9;
                         r->duration_upload_ns = 10;
                         r->relative_start_time_rtt_ns = 11;
                         r->relative_start_time_download_ns = 12;
                         r->relative_start_time_upload_ns = 13;
                         NativeVylRttInfoDto rtt;
                         rtt.address = "192.0.2.9";
                         rtt.rtts = std::vector<NativeVylRttDto>{{100, 1}, {std::nullopt, 2}};
                         rtt.request_num_packets = 10;
                         rtt.num_sent = 10;
                         rtt.num_received = 9;
                         rtt.num_error = 1;
                         rtt.num_missing = 0;
                         rtt.packet_size = 64;
                         rtt.average_ns = 100;
                         rtt.maximum_ns = 200;
                         rtt.median_ns = 90;
                         rtt.minimum_ns = 50;
                         rtt.standard_deviation_ns = 20;
                         r->rtt_info = rtt;
                         NativeVylRttInfoDto tcp;
                         tcp.address = "192.0.2.10";
                         r->rtt_tcp_info = tcp;
                         r->download_raw_data = NativeVylSpeedMeasurementRawDataItemDto{1, 2, 3, 4};
                         r->upload_raw_data = NativeVylSpeedMeasurementRawDataItemDto{std::nullopt, 5, std::nullopt, 6};
                         r->connection_info = NativeVylConnectionInfoDto{NativeVylTrafficDto{}};
                         return r;
                     },
                     R"({"relative_start_time_ns":1,"relative_end_time_ns":2,"bytes_download":3,"bytes_download_including_slow_start":4,"bytes_upload":5,"bytes_upload_including_slow_start":6,"duration_rtt_ns":7,"duration_rtt_tcp_ns":8,"duration_download_ns":9,"duration_upload_ns":10,"relative_start_time_rtt_ns":11,"relative_start_time_download_ns":12,"relative_start_time_upload_ns":13,)"
                     R"("rtt_info":{"address":"192.0.2.9","rtts":[{"rtt_ns":100,"relative_time_ns":1},{"relative_time_ns":2}],"request_num_packets":10,"num_sent":10,"num_received":9,"num_error":1,"num_missing":0,"packet_size":64,"average_ns":100,"maximum_ns":200,"median_ns":90,"minimum_ns":50,"standard_deviation_ns":20},)"
                     R"("rtt_tcp_info":{"address":"192.0.2.10"},"download_raw_data":{"stream_id":1,"relative_time_ns":2,"bytes":3,"bytes_including_slow_start":4},"upload_raw_data":{"relative_time_ns":5,"bytes_including_slow_start":6},"connection_info":{"agent_interface_total_traffic":{}}})"});

    cases.push_back(
        {"kwiv",
         [] {
             auto r = withBase<KwivTaskResult>("KWIV");
             r->res_id_test = "id";
             r->res_time_start_s = 1;
             r->res_time_end_s = 2;
             r->res_status = "OK";
             r->res_status_msg = "fine";
             r->res_version_client = "1.0";
             r->res_server_ip = "192.0.2.1";
             r->res_server_port = 443;
             r->res_encrypt = true;
             r->res_cipher = "AES";
             r->res_chunksize = 4096;
             r->res_tcp_congestion = "cubic";
             r->res_total_bytes_dl = 10;
             r->res_total_bytes_ul = 11;
             r->res_uname_sysname = "Darwin";
             r->res_uname_nodename = "host";
             r->res_uname_release = "19";
             r->res_uname_version = "v";
             r->res_uname_machine = "x86_64";
             r->res_rtt_tcp_payload_num = 3;
             r->res_rtt_tcp_payload_client_ns = -4;
             r->res_rtt_tcp_payload_server_ns = 5;
             r->res_dl_num_flows = 4;
             r->res_dl_time_ns = 6;
             r->res_dl_bytes = 7;
             r->res_dl_throughput_kbps = 1.5;
             r->res_ul_num_flows = 2;
             r->res_ul_time_ns = 8;
             r->res_ul_bytes = 9;
             r->res_ul_throughput_kbps = 0;
             r->rtt_tcp_payload.values = {{1, 2, 3, 4}};
             r->test_ping_shortest = 12;
             r->uuid = "u";
             r->opentest_uuid = "o";
             r->test_token = "t";
             return r;
         },
         baseText("KWIV") +
             R"(,"res_id_test":"id","res_time_start_s":1,"res_time_end_s":2,"res_status":"OK","res_status_msg":"fine","res_version_client":"1.0","res_server_ip":"192.0.2.1","res_server_port":443,"res_encrypt":true,"res_cipher":"AES","res_chunksize":4096,"res_tcp_congestion":"cubic","res_total_bytes_dl":10,"res_total_bytes_ul":11,"res_uname_sysname":"Darwin","res_uname_nodename":"host","res_uname_release":"19","res_uname_version":"v","res_uname_machine":"x86_64",)"
             R"("res_rtt_tcp_payload_num":3,"res_rtt_tcp_payload_client_ns":-4,"res_rtt_tcp_payload_server_ns":5,"res_dl_num_flows":4,"res_dl_time_ns":6,"res_dl_bytes":7,"res_dl_throughput_kbps":1.5E0,"res_ul_num_flows":2,"res_ul_time_ns":8,"res_ul_bytes":9,"res_ul_throughput_kbps":0E0,"rtt_tcp_payload":{"values":[{"rtt_client_ns":1,"rtt_server_ns":2,"time_end_rel_ns":3,"time_start_rel_ns":4}]},"test_ping_shortest":12,"uuid":"u","opentest_uuid":"o","test_token":"t"})"});

    cases.push_back({"browsertime",
                     [] {
                         auto r = withBase<BrowsertimeTaskResult>("BROWSERTIME");
                         r->objective_url = "https://example.org";
                         r->browsertime_result = std::make_unique<TransparentJsonResult>(R"({"timings":[1]})");
                         return r;
                     },
                     baseText("BROWSERTIME") +
                         R"(,"objective_url":"https://example.org","browsertime_result":{"timings":[1]}})"});

    cases.push_back(
        {"selenium browser",
         [] {
             auto r = withBase<SeleniumBrowserTaskResult>("SELENIUM_BROWSER");
             r->objective_url = "https://example.org";
             WindowPerformanceEntry& n = r->selenium_browser_result.navigation_entry;
             n.connectEnd = 1;
             n.decodedBodySize = 2;
             n.entryType = "navigation";
             n.initiatorType = "navigation";
             n.name = "https://example.org/";
             n.nextHopProtocol = "h2";
             n.redirectCount = 3;
             n.transferSize = 4;
             n.type = "navigate";
             n.workerStart = 0.5;
             r->selenium_browser_result.resources = {{"https://example.org/a.js", 2.5, 1, 300, "script"}};
             r->selenium_browser_result.first_paint_start_time_ms = 10;
             r->selenium_browser_result.first_contentful_paint_start_time_ms = 11;
             r->selenium_browser_result.resources_total_duration_ms = 12;
             r->selenium_browser_result.resources_total_transfer_size = 13;
             return r;
         },
         baseText("SELENIUM_BROWSER") +
             R"(,"objective_url":"https://example.org","selenium_browser_result":{"navigation_entry":{"connectEnd":1E0,"connectStart":0E0,"decodedBodySize":2,"domComplete":0E0,"domContentLoadedEventEnd":0E0,"domContentLoadedEventStart":0E0,"domInteractive":0E0,"domainLookupEnd":0E0,"domainLookupStart":0E0,"duration":0E0,"encodedBodySize":0,"entryType":"navigation","fetchStart":0E0,"initiatorType":"navigation","loadEventEnd":0E0,"loadEventStart":0E0,"name":"https://example.org/","nextHopProtocol":"h2","redirectCount":3,"redirectEnd":0E0,"redirectStart":0E0,"requestStart":0E0,"responseEnd":0E0,"responseStart":0E0,"secureConnectionStart":0E0,"startTime":0E0,"transferSize":4,"type":"navigate","unloadEventEnd":0E0,"unloadEventStart":0E0,"workerStart":5E-1},)"
             R"("resources":[{"url":"https://example.org/a.js","duration_ms":2.5E0,"start_time_ms":1E0,"transfer_size":300,"initiator_type":"script"}],"first_paint_start_time_ms":1E1,"first_contentful_paint_start_time_ms":1.1E1,"resources_total_duration_ms":1.2E1,"resources_total_transfer_size":13}})"});

    cases.push_back(
        {"email",
         [] {
             auto r = withBase<EmailTaskResult>("EMAIL");
             r->email_objective_smtp_host = "smtp";
             r->email_objective_smtp_port = 587;
             r->email_objective_smtp_username = "su";
             r->email_objective_imap_host = "imap";
             r->email_objective_imap_port = 993;
             r->email_objective_imap_username = "iu";
             r->email_objective_imap_mailbox_name = "INBOX";
             r->email_objective_from_email = "f@x";
             r->email_objective_from_name = "F";
             r->email_objective_to_email = "t@y";
             r->email_objective_to_name = "T";
             r->email_objective_smtp_connect_timeout_ns = 1;
             r->email_objective_imap_connect_timeout_ns = 2;
             r->email_objective_imap_search_delay_ns = 3;
             r->email_objective_imap_max_search_attempts = 4;
             r->email_objective_delete_message_afterwards = true;
             r->email_objective_fail_if_message_cannot_be_fetched = false;
             r->email_result_smtp_connection_start_ns = 10;
             r->email_result_smtp_connection_duration_ns = 11;
             r->email_result_smtp_authentication_start_ns = 12;
             r->email_result_smtp_authentication_duration_ns = 13;
             r->email_result_smtp_send_mail_start_ns = 14;
             r->email_result_smtp_send_mail_duration_ns = 15;
             r->email_result_imap_connection_start_ns = 16;
             r->email_result_imap_connection_duration_ns = 17;
             r->email_result_imap_authentication_start_ns = 18;
             r->email_result_imap_authentication_duration_ns = 19;
             r->email_result_imap_select_start_ns = 20;
             r->email_result_imap_select_duration_ns = 21;
             r->email_result_imap_fetch_start_ns = 22;
             r->email_result_imap_fetch_duration_ns = 23;
             r->email_result_imap_remove_start_ns = 24;
             r->email_result_imap_remove_duration_ns = 25;
             r->email_result_message_sent_to_available_duration_ns = 26;
             r->email_result_message_sent_date_time = "s";
             r->email_result_message_available_date_time = "a";
             r->email_result_message_header_date_time = "h";
             auto header = std::make_unique<EmailHeaderInfo>();
             auto relay = std::make_unique<EmailRelay>();
             relay->recv_from = "rf";
             relay->recv_by = "rb";
             relay->recv_via = "rv";
             relay->recv_with = {"ESMTPS", "LMTP"};
             relay->recv_id = "ri";
             relay->recv_for = "rfor";
             relay->recv_date_time = "rd";
             header->relays.push_back(std::move(relay));
             header->relays.push_back(nullptr);
             header->header_count = 30;
             header->rpd_score = -1;
             header->has_dkim_signature = true;
             header->authentication_results = "pass";
             r->email_result_header_info = std::move(header);
             r->email_result_task_error = "none";
             r->email_result_imap_search_attempts = 5;
             r->email_result_imap_message_delete_successful = true;
             return r;
         },
         baseText("EMAIL") +
             R"(,"email_objective_smtp_host":"smtp","email_objective_smtp_port":587,"email_objective_smtp_username":"su","email_objective_imap_host":"imap","email_objective_imap_port":993,"email_objective_imap_username":"iu","email_objective_imap_mailbox_name":"INBOX","email_objective_from_email":"f@x","email_objective_from_name":"F","email_objective_to_email":"t@y","email_objective_to_name":"T",)"
             R"("email_objective_smtp_connect_timeout_ns":1,"email_objective_imap_connect_timeout_ns":2,"email_objective_imap_search_delay_ns":3,"email_objective_imap_max_search_attempts":4,"email_objective_delete_message_afterwards":true,"email_objective_fail_if_message_cannot_be_fetched":false,)"
             R"("email_result_smtp_connection_start_ns":10,"email_result_smtp_connection_duration_ns":11,"email_result_smtp_authentication_start_ns":12,"email_result_smtp_authentication_duration_ns":13,"email_result_smtp_send_mail_start_ns":14,"email_result_smtp_send_mail_duration_ns":15,"email_result_imap_connection_start_ns":16,"email_result_imap_connection_duration_ns":17,"email_result_imap_authentication_start_ns":18,"email_result_imap_authentication_duration_ns":19,"email_result_imap_select_start_ns":20,"email_result_imap_select_duration_ns":21,"email_result_imap_fetch_start_ns":22,"email_result_imap_fetch_duration_ns":23,"email_result_imap_remove_start_ns":24,"email_result_imap_remove_duration_ns":25,"email_result_message_sent_to_available_duration_ns":26,)"
             R"("email_result_message_sent_date_time":"s","email_result_message_available_date_time":"a","email_result_message_header_date_time":"h",)"
             R"("email_result_header_info":{"relays":[{"recv_from":"rf","recv_by":"rb","recv_via":"rv","recv_with":["ESMTPS","LMTP"],"recv_id":"ri","recv_for":"rfor","recv_date_time":"rd"},null],"header_count":30,"rpd_score":-1,"has_dkim_signature":true,"authentication_results":"pass"},)"
             R"("email_result_task_error":"none","email_result_imap_search_attempts":5,"email_result_imap_message_delete_successful":true})"});

    cases.push_back(
        {"multicast rtp",
         [] {
             auto r = withBase<MulticastRtpTaskResult>("MULTICAST_RTP");
             r->multicast_rtp_objective_port = 10000;
             r->multicast_rtp_objective_multicast_address = "239.0.0.1";
             r->multicast_rtp_objective_stream_duration_ns = 1;
             r->multicast_rtp_objective_buffer_ns = 2;
             r->multicast_rtp_result_num_packets = 3;
             r->multicast_rtp_result_sequence_error = 4;
             r->multicast_rtp_result_mean_jitter = 5;
             r->multicast_rtp_result_max_jitter = 6;
             r->multicast_rtp_result_skew = -7;
             r->multicast_rtp_result_max_delta = 8;
             r->multicast_rtp_result_short_seq = 9;
             r->multicast_rtp_result_long_seq = 10;
             r->multicast_rtp_result_stalls = 11;
             r->multicast_rtp_result_avg_stall_time = 12;
             r->multicast_rtp_result_sample_rate = 13;
             return r;
         },
         baseText("MULTICAST_RTP") +
             R"(,"multicast_rtp_objective_port":10000,"multicast_rtp_objective_multicast_address":"239.0.0.1","multicast_rtp_objective_stream_duration_ns":1,"multicast_rtp_objective_buffer_ns":2,"multicast_rtp_result_num_packets":3,"multicast_rtp_result_sequence_error":4,"multicast_rtp_result_mean_jitter":5,"multicast_rtp_result_max_jitter":6,"multicast_rtp_result_skew":-7,"multicast_rtp_result_max_delta":8,"multicast_rtp_result_short_seq":9,"multicast_rtp_result_long_seq":10,"multicast_rtp_result_stalls":11,"multicast_rtp_result_avg_stall_time":12,"multicast_rtp_result_sample_rate":13})"});

    cases.push_back(
        {"voip pjsip",
         [] {
             auto r = withBase<VoipPjsipTaskResult>("VOIP_PJSIP");
             r->voip_pjsip_objective_call_to_uri = "sip:b@y";
             r->voip_pjsip_objective_public_address = "192.0.2.1";
             r->voip_pjsip_objective_credentials_server = "srv";
             r->voip_pjsip_objective_credentials_id = "id";
             r->voip_pjsip_objective_credentials_username = "user";
             r->voip_pjsip_objective_credentials_realm = "*";
             r->voip_pjsip_objective_server_register_timeout_ns = 5;
             r->voip_pjsip_objective_call_duration_ns = 6;
             auto concrete = std::make_unique<VoipPjsipConcreteTaskResult>();
             concrete->raw_jitter = std::make_unique<VoipResultContainer>(VoipResultContainer{1, 2, 3});
             concrete->transmitted_packets = std::make_unique<VoipResultPackets>(VoipResultPackets{100, 1, 2, 3, 4});
             concrete->average_noise_level = -70;
             concrete->average_signal_level = -20;
             concrete->median_noise_level = -71;
             concrete->median_signal_level = -21;
             concrete->round_trip_delay = 40;
             concrete->end_system_delay = 41;
             concrete->call_setup_msec = 42;
             concrete->outgoing_estimated_mos = 4.5;
             concrete->incoming_estimated_mos = 4.25;
             concrete->register_successful = true;
             concrete->call_successful = false;
             r->voip_pjsip_result = std::move(concrete);
             return r;
         },
         baseText("VOIP_PJSIP") +
             R"(,"voip_pjsip_objective_call_to_uri":"sip:b@y","voip_pjsip_objective_public_address":"192.0.2.1","voip_pjsip_objective_credentials_server":"srv","voip_pjsip_objective_credentials_id":"id","voip_pjsip_objective_credentials_username":"user","voip_pjsip_objective_credentials_realm":"*","voip_pjsip_objective_server_register_timeout_ns":5,"voip_pjsip_objective_call_duration_ns":6,)"
             R"("voip_pjsip_result":{"jitter":null,"raw_jitter":{"min":1E0,"avg":2E0,"max":3E0},"ipdv":null,"rtt":null,"transmitted_packets":{"lost":1,"discard":2,"duplicate":3,"reorder":4,"total":100},"received_packets":null,"average_noise_level":-70,"average_signal_level":-20,"median_noise_level":-71,"median_signal_level":-21,"round_trip_delay":40,"end_system_delay":41,"call_setup_msec":42,"outgoing_estimated_mos":4.5E0,"incoming_estimated_mos":4.25E0,"register_successful":true,"call_successful":false}})"});

    return cases;
}

TEST(TaskResultJson, EveryResultClassIsWrittenWithItsKeysInOrder) {
    for (const ClassCase& c : classCases()) {
        SCOPED_TRACE(c.name);
        const auto result = c.make();
        EXPECT_EQ(written(*result), c.expected);
        // The writer's output is valid JSON that reads back to the same document.
        EXPECT_EQ(boost::json::parse(written(*result)), boost::json::parse(c.expected));
    }
}

TEST(TaskResultJson, ErrorMessageIsTheNinthKeyAndOnlyWhenSet) {
    auto result = withBase<TcpTaskResult>("TCP");
    EXPECT_EQ(keysOf(written(*result)).size(), 14U);

    result->error_message = "connection refused";
    const std::vector<std::string> keys = keysOf(written(*result));
    ASSERT_EQ(keys.size(), 15U);
    EXPECT_EQ(keys[8], "error_message");
    EXPECT_EQ(keys[9], "tcp_objective_in_port");
}

TEST(TaskResultJson, ResultWithoutUidOrMembersKeepsEveryDefault) {
    HttpProxyTaskResult result;
    result.objective_task_type = "HTTP_PROXY";
    EXPECT_EQ(written(result),
              R"({"objective_id":0,"objective_concurrency_group":0,"objective_task_type":"HTTP_PROXY","test_type":"","qos_test_uid":"","status":"","start_time_ns":0,"duration_ns":0})");

    DnsTaskResult dns;
    dns.objective_task_type = "DNS";
    const boost::json::object object = boost::json::parse(written(dns)).as_object();
    EXPECT_FALSE(object.contains("dns_result_duration"));
    EXPECT_EQ(object.at("dns_result_entries"), boost::json::array());
}

TEST(TaskResultJson, UdpRoundTripTimesAreListedInTextOrderOfThePacketNumber) {
    auto result = withBase<UdpTaskResult>("UDP");
    for (int packet = 0; packet <= 11; ++packet) {
        result->udp_result_out_rtts[std::to_string(packet)] = 1000 + packet;
    }
    const std::string text = written(*result);
    std::vector<std::string> rttKeys;
    const boost::json::value value = boost::json::parse(text);
    for (const auto& member : value.at("udp_result_out_rtts").as_object()) {
        rttKeys.emplace_back(member.key());
    }
    EXPECT_EQ(rttKeys, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));

    std::vector<std::string> ownKeys = keysOf(text);
    ownKeys.erase(ownKeys.begin(), ownKeys.begin() + 8);
    EXPECT_EQ(ownKeys, (std::vector<std::string>{"udp_result_out_num_packets", "udp_result_out_packet_loss_rate",
                                                 "udp_result_out_rtt_avg_ns", "udp_result_out_rtts",
                                                 "udp_result_out_response_num_packets",
                                                 "udp_objective_out_num_packets", "udp_objective_out_port",
                                                 "udp_objective_delay", "udp_objective_timeout"}));
}

TEST(TaskResultJson, FloatsAreWidenedAndDoublesThatAreNoNumberStayValidJson) {
    auto sip = withBase<SipTaskResult>("SIP");
    sip->sip_result_ccsr = 0.1F;
    const boost::json::value sipValue = boost::json::parse(written(*sip));
    EXPECT_EQ(sipValue.at("sip_result_ccsr").as_double(), static_cast<double>(0.1F));
    EXPECT_NE(sipValue.at("sip_result_ccsr").as_double(), 0.1);
    EXPECT_NE(written(*sip).find(R"("sip_result_ccsr":1.0000000149011612E-1)"), std::string::npos);

    auto kwiv = withBase<KwivTaskResult>("KWIV");
    kwiv->res_dl_throughput_kbps = std::numeric_limits<double>::quiet_NaN();
    kwiv->res_ul_throughput_kbps = -std::numeric_limits<double>::infinity();
    const std::string text = written(*kwiv);
    EXPECT_NE(text.find(R"("res_dl_throughput_kbps":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("res_ul_throughput_kbps":-1e99999)"), std::string::npos);
    const boost::json::value parsed = boost::json::parse(text);
    EXPECT_TRUE(std::isinf(parsed.at("res_ul_throughput_kbps").as_double()));
}

TEST(TaskResultJson, EmptyNestedRecordsAreWrittenByTheirRule) {
    auto kwiv = withBase<KwivTaskResult>("KWIV");
    EXPECT_EQ(boost::json::parse(written(*kwiv)).at("rtt_tcp_payload"), boost::json::parse(R"({"values":[]})"));

    auto email = withBase<EmailTaskResult>("EMAIL");
    EXPECT_TRUE(boost::json::parse(written(*email)).at("email_result_header_info").is_null());

    auto pjsip = withBase<VoipPjsipTaskResult>("VOIP_PJSIP");
    EXPECT_TRUE(boost::json::parse(written(*pjsip)).at("voip_pjsip_result").is_null());

    NativeVylTaskResult vyl;
    vyl.objective_task_type = "VYL";
    vyl.status = "OK";
    vyl.error_message = "not written either";
    EXPECT_EQ(written(vyl), "{}");

    vyl.rtt_info = NativeVylRttInfoDto{};
    vyl.rtt_info->address = "192.0.2.1";
    EXPECT_EQ(written(vyl), R"({"rtt_info":{"address":"192.0.2.1"}})");
}

// ---------------------------------------------------------------------------
// Raw JSON members

struct RawCase {
    const char* name;
    std::optional<std::string> raw;  // empty: no TransparentJsonResult at all
    const char* expectedValue;       // compact text of "mkit_result"
    bool parseErrorReported;
};

TEST(TaskResultJson, RawJsonIsEmbeddedParsedOrAsNull) {
    const RawCase cases[] = {
        {"no raw result", std::nullopt, "null", false},
        {"array of two numbers", "[1,2]", "[1,2]", false},
        {"a bare string", R"("text")", R"("text")", false},
        {"object keeps its key order", R"({ "z": 1, "a": {"b": null} })", R"({"z":1,"a":{"b":null}})", false},
        {"empty text", "", "null", true},
        {"not json", "miniooni: fatal", "null", true},
        {"trailing garbage", "[1] x", "null", true},
        // The raw text is parsed strictly, unlike the documents of the controller.
        {"comment", "/* c */ [1]", "null", true},
        {"trailing comma", "[1,]", "null", true},
        {"nested deeper than 32", std::string(33, '[') + std::string(33, ']'), "null", true},
        {"nested 32 deep", std::string(32, '[') + std::string(32, ']'),
         "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", false},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = withBase<BaseMeasurementKitResult>("MKIT_NDT");
        if (c.raw) {
            result->mkit_result = std::make_unique<TransparentJsonResult>(*c.raw);
        }
        ::testing::internal::CaptureStdout();
        const std::string text = written(*result);
        const std::string out = ::testing::internal::GetCapturedStdout();

        // The embedded value sits one level below the result object.
        boost::json::parse_options deeper;
        deeper.max_depth = 64;
        const boost::json::object object = boost::json::parse(text, {}, deeper).as_object();
        ASSERT_TRUE(object.contains("mkit_result"));
        EXPECT_EQ(BoostJsonHelper::serialize(object.at("mkit_result")), c.expectedValue);
        EXPECT_FALSE(object.contains("mkit_status"));
        if (c.parseErrorReported) {
            EXPECT_EQ(out.rfind("Error during JSON parse: ", 0), 0U) << out;
            EXPECT_EQ(out.back(), '\n');
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// ---------------------------------------------------------------------------
// Choice of the writer

struct ResultDispatchCase {
    const char* name;
    std::function<std::unique_ptr<TaskResult>()> make;
    const char* expectedClass;  // the first own key of the class expected, or nullptr for null
};

template <class Result>
std::function<std::unique_ptr<TaskResult>()> resultOf(const char* taskType) {
    return [taskType] {
        auto result = std::make_unique<Result>();
        result->objective_task_type = taskType;
        return std::unique_ptr<TaskResult>(std::move(result));
    };
}

TEST(TaskResultJson, WriterIsChosenByTaskTypeAndClass) {
    const ResultDispatchCase cases[] = {
        {"upper case", resultOf<TcpTaskResult>("TCP"), "tcp_objective_in_port"},
        {"lower case", resultOf<TcpTaskResult>("tcp"), "tcp_objective_in_port"},
        {"mixed case", resultOf<NonTransparentProxyTaskResult>("Non_Transparent_Proxy"),
         "nontransproxy_objective_port"},
        {"name with a suffix", resultOf<TcpTaskResult>("TCPX"), nullptr},
        {"name with a blank", resultOf<TcpTaskResult>("TCP "), nullptr},
        {"empty type", resultOf<TcpTaskResult>(""), nullptr},
        {"unknown type", resultOf<TcpTaskResult>("FTP"), nullptr},
        {"type of another class", resultOf<TcpTaskResult>("UDP"), nullptr},
        {"bare base result", resultOf<TaskResult>("TCP"), nullptr},
        {"miniooni prefix", resultOf<BaseMeasurementKitResult>("MKIT_WEB_CONNECTIVITY"), "mkit_result"},
        {"miniooni prefix alone", resultOf<BaseMeasurementKitResult>("MKIT_"), "mkit_result"},
        {"miniooni in lower case", resultOf<BaseMeasurementKitResult>("mkit_dash"), nullptr},
        {"miniooni in mixed case", resultOf<BaseMeasurementKitResult>("Mkit_DASH"), nullptr},
        {"command line in lower case", resultOf<CommandLineTaskResult>("cmdline"), "result_string"},
        {"command line task name is no type", resultOf<CommandLineTaskResult>("CMD"), nullptr},
        {"ookla cli in lower case", resultOf<OoklaSpeedtestCliTaskResult>("ookla_speedtest_cli"),
         "ookla_speedtest_cli_result"},
        // The task picks its class by the exact text, the writer's row without
        // regard to case; that row writes the command-line class too.
        {"embedded type on a cli result", resultOf<OoklaSpeedtestCliTaskResult>("ookla_speedtest_embedded"),
         "ookla_speedtest_cli_result"},
        {"embedded", resultOf<OoklaSpeedtestEmbeddedTaskResult>("OOKLA_SPEEDTEST_EMBEDDED"),
         "ookla_speedtest_embedded_result"},
        {"vyl in lower case", resultOf<NativeVylTaskResult>("vyl"), ""},
        // The speed task's own result becomes the speed sub-result, never a result object.
        {"speed task result", resultOf<VylTaskResult>("NATIVE_VYL"), nullptr},
        {"speed task result with type VYL", resultOf<VylTaskResult>("VYL"), nullptr},
        {"email", resultOf<EmailTaskResult>("email"), "email_objective_smtp_host"},
        {"kwiv", resultOf<KwivTaskResult>("Kwiv"), "res_time_start_s"},
        {"selenium", resultOf<SeleniumBrowserTaskResult>("selenium_browser"), "objective_url"},
        {"voip pjsip is not voip", resultOf<VoipTaskResult>("VOIP_PJSIP"), nullptr},
        {"multicast", resultOf<MulticastRtpTaskResult>("MULTICAST_RTP"), "multicast_rtp_objective_port"},
    };
    for (const ResultDispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.make();
        const boost::json::value value = boost::json::value_from(static_cast<const TaskResult*>(result.get()));
        if (c.expectedClass == nullptr) {
            EXPECT_TRUE(value.is_null()) << BoostJsonHelper::serialize(value);
        } else if (*c.expectedClass == '\0') {
            EXPECT_EQ(value, boost::json::object());
        } else {
            ASSERT_TRUE(value.is_object()) << BoostJsonHelper::serialize(value);
            const auto& object = value.get_object();
            ASSERT_GT(object.size(), 8U);
            EXPECT_EQ(object.begin()->key(), "objective_id");
            EXPECT_EQ((object.begin() + 8)->key(), c.expectedClass);
        }
    }
}

TEST(TaskResultJson, UnwrittenResultsAreNullsAtTheirPlaceInAList) {
    TcpTaskResult tcp;
    tcp.objective_task_type = "TCP";
    TcpTaskResult mislabelled;
    mislabelled.objective_task_type = "UDP";
    TaskResult unknown;
    unknown.objective_task_type = "SOMETHING_NEW";
    DnsTaskResult dns;
    dns.objective_task_type = "dns";

    const std::vector<const TaskResult*> results{&tcp, &mislabelled, nullptr, &unknown, &dns};
    const boost::json::array list = boost::json::value_from(results).as_array();
    ASSERT_EQ(list.size(), 5U);
    EXPECT_TRUE(list[0].is_object());
    EXPECT_TRUE(list[1].is_null());
    EXPECT_TRUE(list[2].is_null());
    EXPECT_TRUE(list[3].is_null());
    EXPECT_TRUE(list[4].as_object().contains("dns_objective_host"));
}

TEST(TaskResultJson, ProgramResultsAreWrittenWhateverTheirTypeAndAnnounced) {
    for (const char* type : {"PROGRAM", "program", "PROGRAM_SERVER_TRACEROUTE", "TCP", "CMDLINE", ""}) {
        SCOPED_TRACE(type);
        auto result = withBase<ProgramTaskResult>(type);
        result->task_name = "PROGRAM_SERVER_TRACEROUTE";
        result->result = "ERROR";
        result->output = "hop 1";

        ::testing::internal::CaptureStderr();
        const std::string text = written(*result);
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(text, baseText(type) + R"(,"task_name":"PROGRAM_SERVER_TRACEROUTE","result":"ERROR","output":"hop 1"})");
        EXPECT_EQ(err, "we have a program task here: PROGRAM_SERVER_TRACEROUTE\n");
    }
}

TEST(TaskResultJson, JavaResultsAreAlwaysTheSameBaseKeyPlaceholder) {
    const std::string placeholder =
        R"({"objective_id":0,"objective_concurrency_group":0,"objective_task_type":"","test_type":"","qos_test_uid":"","status":"","start_time_ns":0,"duration_ns":0})";

    JavaTaskResult plain;
    plain.raw_result = R"([{"objective_id":1}])";
    EXPECT_EQ(BoostJsonHelper::print<JavaTaskResult>(plain), placeholder);
    EXPECT_EQ(written(plain), placeholder);

    JavaTaskResult other;
    other.raw_result = "something else entirely";
    EXPECT_EQ(BoostJsonHelper::print<JavaTaskResult>(other), placeholder);

    // Its base members are never filled; if they were, the writer would still
    // take the Java path, not the row of the type text.
    JavaTaskResult labelled;
    labelled.objective_task_type = "TCP";
    const boost::json::value value = boost::json::value_from(static_cast<const TaskResult*>(&labelled));
    EXPECT_EQ(keysOf(BoostJsonHelper::serialize(value)).size(), 8U);
    EXPECT_EQ(value.at("objective_task_type"), "TCP");
}

}  // namespace
}  // namespace tervane::measurement_library
