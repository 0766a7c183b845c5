#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "helper/BoostJsonHelper.h"
#include "json/TaskConfigurationJson.h"

namespace tervane::measurement_library {
namespace {

using ConfigurationPtr = std::unique_ptr<TaskConfiguration>;

ConfigurationPtr read(const std::string& json) {
    return boost::json::value_to<ConfigurationPtr>(BoostJsonHelper::parse(json));
}

template <class T>
const T& as(const TaskConfiguration& configuration) {
    return dynamic_cast<const T&>(configuration);
}

// --------------------------------------------------------------------------
// Dispatcher

struct DispatchCase {
    const char* json;
    const std::type_info* type;  // null: no configuration
};

TEST(TaskConfigurationDispatcher, PicksTheClassByTaskTypeIgnoringCaseExceptTheMkitPrefix) {
    const std::vector<DispatchCase> cases = {
        {R"({"qostest": "DNS"})", &typeid(DnsTaskConfiguration)},
        {R"({"qostest": "TCP"})", &typeid(TcpTaskConfiguration)},
        {R"({"qostest": "UDP"})", &typeid(UdpTaskConfiguration)},
        {R"({"qostest": "SIP"})", &typeid(SipTaskConfiguration)},
        {R"({"qostest": "NON_TRANSPARENT_PROXY"})", &typeid(NonTransparentProxyTaskConfiguration)},
        {R"({"qostest": "VOIP"})", &typeid(VoipTaskConfiguration)},
        {R"({"qostest": "TRACEROUTE"})", &typeid(TracerouteTaskConfiguration)},
        {R"({"qostest": "HTTP_PROXY"})", &typeid(HttpProxyTaskConfiguration)},
        {R"({"qostest": "VYL"})", &typeid(VylTaskConfiguration)},
        {R"({"qostest": "MKIT_DASH"})", &typeid(MeasurementKitTaskConfiguration)},
        {R"({"qostest": "BROWSERTIME"})", &typeid(BrowsertimeTaskConfiguration)},
        {R"({"qostest": "CMDLINE"})", &typeid(CommandLineTaskConfiguration)},
        {R"({"qostest": "EMAIL"})", &typeid(EmailTaskConfiguration)},
        {R"({"qostest": "MULTICAST_RTP"})", &typeid(MulticastRtpTaskConfiguration)},
        {R"({"qostest": "OOKLA_SPEEDTEST_EMBEDDED"})", &typeid(OoklaSpeedtestCliTaskConfiguration)},
        {R"({"qostest": "OOKLA_SPEEDTEST_CLI"})", &typeid(OoklaSpeedtestCliTaskConfiguration)},
        {R"({"qostest": "PROGRAM"})", &typeid(ProgramTaskConfiguration)},
        {R"({"qostest": "KWIV"})", &typeid(KwivTaskConfiguration)},
        {R"({"qostest": "SELENIUM_BROWSER"})", &typeid(SeleniumBrowserTaskConfiguration)},
        {R"({"qostest": "VOIP_PJSIP"})", &typeid(VoipPjsipTaskConfiguration)},
        // Letter case does not count for whole names...
        {R"({"qostest": "tcp"})", &typeid(TcpTaskConfiguration)},
        {R"({"qostest": "TcP"})", &typeid(TcpTaskConfiguration)},
        {R"({"qostest": "non_transparent_proxy"})", &typeid(NonTransparentProxyTaskConfiguration)},
        {R"({"qostest": "Vyl"})", &typeid(VylTaskConfiguration)},
        {R"({"qostest": "voip_pjsip"})", &typeid(VoipPjsipTaskConfiguration)},
        {R"({"qostest": "ookla_speedtest_embedded"})", &typeid(OoklaSpeedtestCliTaskConfiguration)},
        // ...but it does for the measurement kit's prefix, which is a prefix only.
        {R"({"qostest": "mkit_dash"})", nullptr},
        {R"({"qostest": "Mkit_DASH"})", nullptr},
        {R"({"qostest": "MKIT_"})", &typeid(MeasurementKitTaskConfiguration)},
        {R"({"qostest": "MKIT_web_connectivity"})", &typeid(MeasurementKitTaskConfiguration)},
        {R"({"qostest": "MKIT"})", nullptr},
        // Whole names only: no prefixes, no padding.
        {R"({"qostest": "TCPX"})", nullptr},
        {R"({"qostest": " TCP"})", nullptr},
        {R"({"qostest": "VOIP_"})", nullptr},
        {R"({"qostest": "OOKLA_SPEEDTEST"})", nullptr},
        {R"({"qostest": ""})", nullptr},
        {R"({"qostest": "JAVA"})", nullptr},
        // No type name at all.
        {R"({"host": "example.net"})", nullptr},
        {R"({"qostest": 5})", nullptr},
        {R"({"qostest": null})", nullptr},
        {R"({"qostest": ["TCP"]})", nullptr},
        {R"([{"qostest": "TCP"}])", nullptr},
        {R"("TCP")", nullptr},
        {"null", nullptr},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.json);
        ConfigurationPtr configuration;
        ASSERT_NO_THROW(configuration = read(c.json));
        if (c.type == nullptr) {
            EXPECT_EQ(configuration, nullptr);
            continue;
        }
        ASSERT_NE(configuration, nullptr);
        const TaskConfiguration& built = *configuration;
        EXPECT_EQ(typeid(built), *c.type);
        // The task type stays as sent, in its letter case.
        EXPECT_EQ(configuration->qostest,
                  *BoostJsonHelper::readDeserializeType(BoostJsonHelper::parse(c.json), "qostest"));
    }
}

// --------------------------------------------------------------------------
// Readers: defaults, and every key

bool hasBaseDefaults(const TaskConfiguration& c) {
    return c.concurrency_group == 0 && c.qos_test_uid.empty() && c.timeout == "10000000000" && c.host.empty() &&
           c.server_port == "443" && c.server_addr.empty() && c.agent_uuid.empty();
}

struct ReaderCase {
    const char* name;
    const char* json;
    bool (*holds)(const TaskConfiguration&);
};

TEST(TaskConfigurationReaders, KeepTheDefaultsOfEveryAbsentKey) {
    const std::vector<ReaderCase> cases = {
        {"DNS", R"({"qostest": "DNS"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<DnsTaskConfiguration>(c);
             return d.host.empty() && !d.record && !d.resolver;
         }},
        {"TCP", R"({"qostest": "TCP"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<TcpTaskConfiguration>(c);
             return d.in_port.empty() && d.out_port.empty();
         }},
        {"UDP", R"({"qostest": "UDP"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<UdpTaskConfiguration>(c);
             return d.delay.empty() && d.out_num_packets.empty() && d.out_port.empty();
         }},
        {"SIP", R"({"qostest": "SIP"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<SipTaskConfiguration>(c);
             return d.port.empty() && d.count.empty() && d.from.empty() && d.to.empty() &&
                    d.call_duration == "3000000000" && d.via.empty();
         }},
        {"NON_TRANSPARENT_PROXY", R"({"qostest": "NON_TRANSPARENT_PROXY"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<NonTransparentProxyTaskConfiguration>(c);
             return d.request.empty() && d.port.empty();
         }},
        {"VOIP", R"({"qostest": "VOIP"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<VoipTaskConfiguration>(c);
             return d.call_duration.empty() && d.call_duration_ns == 1000000000ULL && d.out_port.empty() &&
                    d.sample_rate == 8000 && d.bps == 8 && d.delay == "20000000.000000" && d.payload == 8 &&
                    d.buffer == 100000000ULL;
         }},
        {"TRACEROUTE", R"({"qostest": "TRACEROUTE"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<TracerouteTaskConfiguration>(c);
             return d.host.empty() && d.max_hops.empty();
         }},
        {"HTTP_PROXY", R"({"qostest": "HTTP_PROXY"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<HttpProxyTaskConfiguration>(c);
             return !d.download_timeout && !d.url && !d.conn_timeout && !d.range;
         }},
        {"VYL", R"({"qostest": "VYL"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<VylTaskConfiguration>(c);
             return d.port == 443 && d.port_udp == 6142 && d.use_tls && d.perform_rtt && d.perform_download &&
                    d.perform_upload && d.download_duration_seconds == 10 && d.upload_duration_seconds == 10 &&
                    !d.skip_certificate_validation && d.auth_token.empty();
         }},
        {"MKIT_NDT", R"({"qostest": "MKIT_NDT"})",
         [](const TaskConfiguration& c) { return as<MeasurementKitTaskConfiguration>(c).input.empty(); }},
        {"BROWSERTIME", R"({"qostest": "BROWSERTIME"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<BrowsertimeTaskConfiguration>(c);
             const auto& b = d.browsertime;
             return d.url.empty() && b.headless && b.useSameDir && b.resultDir == "/tmp" &&
                    b.output == "browsertime" && b.skipHar && b.cacheClearRaw && b.browser == "chrome" &&
                    b.iterations == 1 && b.chrome.args.empty() && !b.chrome.binaryPath && !b.chrome.chromedriverPath;
         }},
        {"CMDLINE", R"({"qostest": "CMDLINE"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<CommandLineTaskConfiguration>(c);
             return d.command.empty() && d.resultStart.empty() && d.resultEnd.empty() && d.input.empty();
         }},
        {"EMAIL", R"({"qostest": "EMAIL"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<EmailTaskConfiguration>(c);
             return d.smtp_host.empty() && d.smtp_port == 587 && d.smtp_username.empty() &&
                    d.smtp_password.empty() && d.imap_host.empty() && d.imap_port == 993 &&
                    d.imap_username.empty() && d.imap_password.empty() && d.imap_mailbox_name == "INBOX" &&
                    d.from_email.empty() && d.from_name.empty() && d.to_email.empty() && d.to_name.empty() &&
                    d.smtp_connect_timeout_ns == 2000000000ULL && d.imap_connect_timeout_ns == 2000000000ULL &&
                    d.imap_search_delay_ns == 100000000ULL && d.imap_max_search_attempts == 100 &&
                    d.delete_message_afterwards && !d.fail_if_message_cannot_be_fetched;
         }},
        {"MULTICAST_RTP", R"({"qostest": "MULTICAST_RTP"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<MulticastRtpTaskConfiguration>(c);
             return d.port == 10000 && d.multicast_address.empty() && d.stream_duration_ns == 0 && d.buffer_ns == 0;
         }},
        {"OOKLA_SPEEDTEST_CLI", R"({"qostest": "OOKLA_SPEEDTEST_CLI"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<OoklaSpeedtestCliTaskConfiguration>(c);
             return !d.server_id && !d.server_host && !d.bind_interface && !d.bind_ip;
         }},
        {"PROGRAM", R"({"qostest": "PROGRAM"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<ProgramTaskConfiguration>(c);
             return d.taskName.empty() && d.program.empty() && d.arguments.empty();
         }},
        {"KWIV", R"({"qostest": "KWIV"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<KwivTaskConfiguration>(c);
             return d.kwiv_command.empty() && d.control_server.empty() && !d.submit_result;
         }},
        {"SELENIUM_BROWSER", R"({"qostest": "SELENIUM_BROWSER"})",
         [](const TaskConfiguration& c) { return as<SeleniumBrowserTaskConfiguration>(c).url.empty(); }},
        {"VOIP_PJSIP", R"({"qostest": "VOIP_PJSIP"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<VoipPjsipTaskConfiguration>(c);
             return d.call_to_uri.empty() && d.public_address.empty() && d.credentials_server.empty() &&
                    d.credentials_id.empty() && d.credentials_username.empty() && d.credentials_realm == "*" &&
                    d.credentials_password.empty() && d.server_register_timeout_ns == 5000000000ULL &&
                    d.call_duration_ns == 10000000000ULL && d.num_calls == 1;
         }},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ConfigurationPtr configuration = read(c.json);
        ASSERT_NE(configuration, nullptr);
        EXPECT_TRUE(hasBaseDefaults(*configuration));
        EXPECT_TRUE(c.holds(*configuration));
    }
}

// Every base key away from its default, then the class's own keys.
#define BASE_KEYS                                                                                                 \
    R"("concurrency_group": 300, "qos_test_uid": "17", "timeout": "5000000000", "server_port": "8443", )" \
    R"("server_addr": "qos.example.net", )"

bool hasBaseKeys(const TaskConfiguration& c) {
    return c.concurrency_group == 300 && c.qos_test_uid == "17" && c.timeout == "5000000000" &&
           c.server_port == "8443" && c.server_addr == "qos.example.net" && c.agent_uuid.empty();
}

TEST(TaskConfigurationReaders, ReadEveryKeyOfTheirClass) {
    const std::vector<ReaderCase> cases = {
        {"DNS", R"({"qostest": "DNS", )" BASE_KEYS R"("host": "dns.example", "record": "AAAA", "resolver": "9.9.9.9"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<DnsTaskConfiguration>(c);
             return d.host == "dns.example" && d.record == "AAAA" && d.resolver == "9.9.9.9" && c.host.empty();
         }},
        {"TCP", R"({"qostest": "TCP", )" BASE_KEYS R"("host": "h", "in_port": "1", "out_port": "2"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<TcpTaskConfiguration>(c);
             return c.host == "h" && d.in_port == "1" && d.out_port == "2";
         }},
        {"UDP", R"({"qostest": "UDP", )" BASE_KEYS R"("delay": "d", "out_num_packets": "5", "out_port": "3"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<UdpTaskConfiguration>(c);
             return d.delay == "d" && d.out_num_packets == "5" && d.out_port == "3";
         }},
        {"SIP",
         R"({"qostest": "SIP", )" BASE_KEYS
         R"("port": "5060", "count": "2", "from": "a", "to": "b", "call_duration": "9", "via": "v"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<SipTaskConfiguration>(c);
             return d.port == "5060" && d.count == "2" && d.from == "a" && d.to == "b" && d.call_duration == "9" &&
                    d.via == "v";
         }},
        {"NON_TRANSPARENT_PROXY", R"({"qostest": "NON_TRANSPARENT_PROXY", )" BASE_KEYS R"("request": "GET", "port": "80"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<NonTransparentProxyTaskConfiguration>(c);
             return d.request == "GET" && d.port == "80";
         }},
        {"VOIP",
         R"({"qostest": "VOIP", )" BASE_KEYS
         R"("call_duration": "2", "call_duration_ns": 18446744073709551615, "out_port": "5004", "sample_rate": 16000,)"
         R"( "bps": 16, "delay": "10", "payload": 0, "buffer": 1})",
         [](const TaskConfiguration& c) {
             const auto& d = as<VoipTaskConfiguration>(c);
             return d.call_duration == "2" && d.call_duration_ns == 18446744073709551615ULL && d.out_port == "5004" &&
                    d.sample_rate == 16000 && d.bps == 16 && d.delay == "10" && d.payload == 0 && d.buffer == 1;
         }},
        {"TRACEROUTE", R"({"qostest": "TRACEROUTE", )" BASE_KEYS R"("host": "t.example", "max_hops": "30"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<TracerouteTaskConfiguration>(c);
             return d.host == "t.example" && d.max_hops == "30" && c.host.empty();
         }},
        {"HTTP_PROXY",
         R"({"qostest": "HTTP_PROXY", )" BASE_KEYS
         R"("download_timeout": "1", "url": "http://x", "conn_timeout": "2", "range": "0-9"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<HttpProxyTaskConfiguration>(c);
             return d.download_timeout == "1" && d.url == "http://x" && d.conn_timeout == "2" && d.range == "0-9";
         }},
        {"VYL",
         R"({"qostest": "vyl", )" BASE_KEYS
         R"("port": 65535, "use_tls": false, "upload_duration_seconds": 3, "download_duration_seconds": 4,)"
         R"( "skip_certificate_validation": true, "port_udp": 1, "perform_rtt": false, "auth_token": "t"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<VylTaskConfiguration>(c);
             // Keys that no descriptor names do not reach the members.
             return c.qostest == "vyl" && d.port == 65535 && !d.use_tls && d.upload_duration_seconds == 3 &&
                    d.download_duration_seconds == 4 && d.skip_certificate_validation && d.port_udp == 6142 &&
                    d.perform_rtt && d.auth_token.empty();
         }},
        {"MKIT", R"({"qostest": "MKIT_WEB_CONNECTIVITY", )" BASE_KEYS R"("input": "https://example.org"})",
         [](const TaskConfiguration& c) { return as<MeasurementKitTaskConfiguration>(c).input == "https://example.org"; }},
        {"BROWSERTIME",
         R"({"qostest": "BROWSERTIME", )" BASE_KEYS
         R"("url": "https://u", "browsertime": {"headless": false, "useSameDir": false, "resultDir": "/r",)"
         R"( "output": "o", "skipHar": false, "cacheClearRaw": false, "browser": "firefox", "iterations": 3,)"
         R"( "chrome": {"args": ["--b", "--a"], "binaryPath": "/bin/c", "chromedriverPath": "/bin/d"}}})",
         [](const TaskConfiguration& c) {
             const auto& d = as<BrowsertimeTaskConfiguration>(c);
             const auto& b = d.browsertime;
             return d.url == "https://u" && !b.headless && !b.useSameDir && b.resultDir == "/r" && b.output == "o" &&
                    !b.skipHar && !b.cacheClearRaw && b.browser == "firefox" && b.iterations == 3 &&
                    b.chrome.args == std::set<std::string>{"--a", "--b"} && b.chrome.binaryPath == "/bin/c" &&
                    b.chrome.chromedriverPath == "/bin/d";
         }},
        {"CMDLINE", R"({"qostest": "CMDLINE", )" BASE_KEYS R"("command": "echo hi", "input": "x", "resultStart": "s"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<CommandLineTaskConfiguration>(c);
             return d.command == "echo hi" && d.input.empty() && d.resultStart.empty();
         }},
        {"EMAIL",
         R"({"qostest": "EMAIL", )" BASE_KEYS
         R"("smtp_host": "s", "smtp_port": 25, "smtp_username": "su", "smtp_password": "sp", "imap_host": "i",)"
         R"( "imap_port": 143, "imap_username": "iu", "imap_password": "ip", "imap_mailbox_name": "Box",)"
         R"( "from_email": "fe", "from_name": "fn", "to_email": "te", "to_name": "tn",)"
         R"( "smtp_connect_timeout_ns": 1, "imap_connect_timeout_ns": 2, "imap_search_delay_ns": 3,)"
         R"( "imap_max_search_attempts": -4, "delete_message_afterwards": false,)"
         R"( "fail_if_message_cannot_be_fetched": true})",
         [](const TaskConfiguration& c) {
             const auto& d = as<EmailTaskConfiguration>(c);
             return d.smtp_host == "s" && d.smtp_port == 25 && d.smtp_username == "su" && d.smtp_password == "sp" &&
                    d.imap_host == "i" && d.imap_port == 143 && d.imap_username == "iu" && d.imap_password == "ip" &&
                    d.imap_mailbox_name == "Box" && d.from_email == "fe" && d.from_name == "fn" &&
                    d.to_email == "te" && d.to_name == "tn" && d.smtp_connect_timeout_ns == 1 &&
                    d.imap_connect_timeout_ns == 2 && d.imap_search_delay_ns == 3 &&
                    d.imap_max_search_attempts == -4 && !d.delete_message_afterwards &&
                    d.fail_if_message_cannot_be_fetched;
         }},
        {"MULTICAST_RTP",
         R"({"qostest": "MULTICAST_RTP", )" BASE_KEYS
         R"("port": 65535, "multicast_address": "239.0.0.1", "stream_duration_ns": 7, "buffer_ns": 8})",
         [](const TaskConfiguration& c) {
             const auto& d = as<MulticastRtpTaskConfiguration>(c);
             return d.port == 65535 && d.multicast_address == "239.0.0.1" && d.stream_duration_ns == 7 &&
                    d.buffer_ns == 8;
         }},
        {"OOKLA_SPEEDTEST_CLI",
         R"({"qostest": "OOKLA_SPEEDTEST_CLI", )" BASE_KEYS
         R"("server_id": "1", "server_host": "h", "bind_interface": "en0", "bind_ip": "10.0.0.2"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<OoklaSpeedtestCliTaskConfiguration>(c);
             return d.server_id == "1" && d.server_host == "h" && d.bind_interface == "en0" && d.bind_ip == "10.0.0.2";
         }},
        {"PROGRAM", R"({"qostest": "PROGRAM", )" BASE_KEYS R"("taskName": "n", "program": "p", "arguments": "-a"})",
         [](const TaskConfiguration& c) {
             const auto& d = as<ProgramTaskConfiguration>(c);
             return d.taskName == "n" && d.program == "p" && d.arguments == "-a";
         }},
        {"KWIV",
         R"({"qostest": "KWIV", )" BASE_KEYS R"("kwiv_command": "k", "control_server": "cs", "submit_result": true})",
         [](const TaskConfiguration& c) {
             const auto& d = as<KwivTaskConfiguration>(c);
             return d.kwiv_command == "k" && d.control_server == "cs" && d.submit_result;
         }},
        {"SELENIUM_BROWSER", R"({"qostest": "SELENIUM_BROWSER", )" BASE_KEYS R"("url": "https://s"})",
         [](const TaskConfiguration& c) { return as<SeleniumBrowserTaskConfiguration>(c).url == "https://s"; }},
        {"VOIP_PJSIP",
         R"({"qostest": "VOIP_PJSIP", )" BASE_KEYS
         R"("call_to_uri": "sip:a", "public_address": "pa", "credentials_server": "cs", "credentials_id": "ci",)"
         R"( "credentials_username": "cu", "credentials_realm": "cr", "credentials_password": "cp",)"
         R"( "server_register_timeout_ns": 1, "call_duration_ns": 2, "num_calls": 3})",
         [](const TaskConfiguration& c) {
             const auto& d = as<VoipPjsipTaskConfiguration>(c);
             return d.call_to_uri == "sip:a" && d.public_address == "pa" && d.credentials_server == "cs" &&
                    d.credentials_id == "ci" && d.credentials_username == "cu" && d.credentials_realm == "cr" &&
                    d.credentials_password == "cp" && d.server_register_timeout_ns == 1 && d.call_duration_ns == 2 &&
                    d.num_calls == 3;
         }},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ConfigurationPtr configuration = read(c.json);
        ASSERT_NE(configuration, nullptr);
        EXPECT_TRUE(hasBaseKeys(*configuration));
        EXPECT_TRUE(c.holds(*configuration));
    }
}

#undef BASE_KEYS

// --------------------------------------------------------------------------
// Rules for values of the wrong kind or range

struct RuleCase {
    const char* name;
    const char* json;
    bool throws;
    bool (*holds)(const TaskConfiguration&);  // when it reads
};

TEST(TaskConfigurationReaders, ApplyTheValueRules) {
    const std::vector<RuleCase> cases = {
        {"concurrency group -1", R"({"qostest": "TCP", "concurrency_group": -1})", true, nullptr},
        {"concurrency group 2^32", R"({"qostest": "TCP", "concurrency_group": 4294967296})", true, nullptr},
        {"concurrency group 300.0", R"({"qostest": "TCP", "concurrency_group": 300.0})", false,
         [](const TaskConfiguration& c) { return c.concurrency_group == 300; }},
        {"concurrency group 300.5", R"({"qostest": "TCP", "concurrency_group": 300.5})", true, nullptr},
        {"concurrency group as text", R"({"qostest": "TCP", "concurrency_group": "300"})", true, nullptr},
        {"timeout as a number", R"({"qostest": "TCP", "timeout": 10000000000})", true, nullptr},
        {"timeout as text", R"({"qostest": "TCP", "timeout": "10000000000"})", false,
         [](const TaskConfiguration& c) { return c.timeout == "10000000000"; }},
        {"timeout null", R"({"qostest": "TCP", "timeout": null})", true, nullptr},
        {"server port as a number", R"({"qostest": "TCP", "server_port": 443})", true, nullptr},
        {"sample rate 16000.0", R"({"qostest": "VOIP", "sample_rate": 16000.0})", false,
         [](const TaskConfiguration& c) { return as<VoipTaskConfiguration>(c).sample_rate == 16000; }},
        {"negative sample rate", R"({"qostest": "VOIP", "sample_rate": -1})", true, nullptr},
        {"smtp port 65536", R"({"qostest": "EMAIL", "smtp_port": 65536})", true, nullptr},
        {"use_tls as text", R"({"qostest": "VYL", "use_tls": "true"})", true, nullptr},
        {"VYL port beyond 32 bits", R"({"qostest": "VYL", "port": 2147483648})", true, nullptr},
        {"record null", R"({"qostest": "DNS", "record": null, "host": "h"})", false,
         [](const TaskConfiguration& c) {
             const auto& d = as<DnsTaskConfiguration>(c);
             return !d.record && d.host == "h";
         }},
        {"record a number, the rest still read", R"({"qostest": "DNS", "record": 5, "resolver": "r", "host": "h"})",
         false,
         [](const TaskConfiguration& c) {
             const auto& d = as<DnsTaskConfiguration>(c);
             return !d.record && d.resolver == "r" && d.host == "h";
         }},
        {"OOKLA key of the wrong kind", R"({"qostest": "OOKLA_SPEEDTEST_CLI", "server_id": 12, "bind_ip": "ip"})",
         false,
         [](const TaskConfiguration& c) {
             const auto& d = as<OoklaSpeedtestCliTaskConfiguration>(c);
             return !d.server_id && d.bind_ip == "ip";
         }},
        {"HTTP proxy keys null", R"({"qostest": "HTTP_PROXY", "url": null, "range": ["0-1"]})", false,
         [](const TaskConfiguration& c) {
             const auto& d = as<HttpProxyTaskConfiguration>(c);
             return !d.url && !d.range;
         }},
        {"browsertime empty: every nested default", R"({"qostest": "BROWSERTIME", "browsertime": {}})", false,
         [](const TaskConfiguration& c) {
             const auto& b = as<BrowsertimeTaskConfiguration>(c).browsertime;
             return b.headless && b.useSameDir && b.resultDir == "/tmp" && b.output == "browsertime" && b.skipHar &&
                    b.cacheClearRaw && b.browser == "chrome" && b.iterations == 1 && b.chrome.args.empty();
         }},
        {"browsertime partial", R"({"qostest": "BROWSERTIME", "browsertime": {"iterations": 2, "chrome": {}}})", false,
         [](const TaskConfiguration& c) {
             const auto& b = as<BrowsertimeTaskConfiguration>(c).browsertime;
             return b.iterations == 2 && b.browser == "chrome" && b.resultDir == "/tmp" && b.chrome.args.empty();
         }},
        {"args sorted and unique",
         R"({"qostest": "BROWSERTIME", "browsertime": {"chrome": {"args": ["--z", "--a", "--z", "--m"]}}})", false,
         [](const TaskConfiguration& c) {
             const auto& args = as<BrowsertimeTaskConfiguration>(c).browsertime.chrome.args;
             return std::vector<std::string>(args.begin(), args.end()) ==
                    std::vector<std::string>{"--a", "--m", "--z"};
         }},
        {"chrome paths of the wrong kind", R"({"qostest": "BROWSERTIME", "browsertime": {"chrome": {"binaryPath": 1,)"
                                          R"( "chromedriverPath": null, "args": ["--a"]}}})",
         false,
         [](const TaskConfiguration& c) {
             const auto& chrome = as<BrowsertimeTaskConfiguration>(c).browsertime.chrome;
             return !chrome.binaryPath && !chrome.chromedriverPath && chrome.args.size() == 1;
         }},
        {"browsertime not an object", R"({"qostest": "BROWSERTIME", "browsertime": []})", true, nullptr},
        {"browsertime null", R"({"qostest": "BROWSERTIME", "browsertime": null})", true, nullptr},
        {"chrome not an object", R"({"qostest": "BROWSERTIME", "browsertime": {"chrome": "x"}})", true, nullptr},
        {"args not an array", R"({"qostest": "BROWSERTIME", "browsertime": {"chrome": {"args": "--a"}}})", true,
         nullptr},
        {"args holding a number", R"({"qostest": "BROWSERTIME", "browsertime": {"chrome": {"args": [1]}}})", true,
         nullptr},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.throws) {
            EXPECT_THROW(read(c.json), boost::system::system_error);
            continue;
        }
        const ConfigurationPtr configuration = read(c.json);
        ASSERT_NE(configuration, nullptr);
        EXPECT_TRUE(c.holds(*configuration));
    }
}

TEST(TaskConfigurationReaders, OnlyDnsAndTracerouteKeepTheHostToThemselves) {
    const ConfigurationPtr dns = read(R"({"qostest": "DNS", "host": "a.example"})");
    EXPECT_EQ(as<DnsTaskConfiguration>(*dns).host, "a.example");
    EXPECT_EQ(dns->host, "");
    const ConfigurationPtr traceroute = read(R"({"qostest": "TRACEROUTE", "host": "b.example"})");
    EXPECT_EQ(as<TracerouteTaskConfiguration>(*traceroute).host, "b.example");
    EXPECT_EQ(traceroute->host, "");
    const ConfigurationPtr tcp = read(R"({"qostest": "TCP", "host": "c.example"})");
    EXPECT_EQ(tcp->host, "c.example");
}

TEST(TaskConfigurationReaders, MalformedTextIsTheLibraryErrorNotACrash) {
    for (const char* text : {R"({"qostest": "TCP")", R"({"qostest": "TCP", "timeout": })", "[[[[", "\xff"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(BoostJsonHelper::parseToStruct<ConfigurationPtr>(text), boost::system::system_error);
    }
    const ConfigurationPtr configuration = BoostJsonHelper::parseToStruct<ConfigurationPtr>(
        "{\"qostest\": \"UDP\", // the control document may carry comments\n\"out_port\": \"53\",}");
    ASSERT_NE(configuration, nullptr);
    EXPECT_EQ(as<UdpTaskConfiguration>(*configuration).out_port, "53");
}

// --------------------------------------------------------------------------
// The base writer

struct WriterCase {
    const char* name;
    std::unique_ptr<TaskConfiguration> (*make)();
    std::string expected;
};

TEST(TaskConfigurationWriter, WritesTheSevenBaseKeysWhateverTheClass) {
    const std::vector<WriterCase> cases = {
        {"DNS: its own host, record and resolver stay out",
         [] {
             auto dns = std::make_unique<DnsTaskConfiguration>();
             dns->qostest = "DNS";
             dns->qos_test_uid = "4";
             dns->host = "dns.example";
             dns->record = "A";
             dns->resolver = "1.1.1.1";
             dns->agent_uuid = "agent";
             return std::unique_ptr<TaskConfiguration>(std::move(dns));
         },
         R"({"concurrency_group":0,"qostest":"DNS","qos_test_uid":"4","timeout":"10000000000","host":"",)"
         R"("server_port":"443","server_addr":""})"},
        {"VOIP with every base key set",
         [] {
             auto voip = std::make_unique<VoipTaskConfiguration>();
             voip->concurrency_group = 4294967295U;
             voip->qostest = "voip";
             voip->qos_test_uid = "uid\"1";
             voip->timeout = "1";
             voip->host = "h";
             voip->server_port = "5005";
             voip->server_addr = "a";
             voip->sample_rate = 1;
             return std::unique_ptr<TaskConfiguration>(std::move(voip));
         },
         R"({"concurrency_group":4294967295,"qostest":"voip","qos_test_uid":"uid\"1","timeout":"1","host":"h",)"
         R"("server_port":"5005","server_addr":"a"})"},
        {"VYL as built, with its preset task type",
         [] { return std::unique_ptr<TaskConfiguration>(std::make_unique<VylTaskConfiguration>()); },
         R"({"concurrency_group":0,"qostest":"VYL","qos_test_uid":"","timeout":"10000000000","host":"",)"
         R"("server_port":"443","server_addr":""})"},
        {"the Java client's bundle",
         [] { return std::unique_ptr<TaskConfiguration>(std::make_unique<JavaTaskConfiguration>()); },
         R"({"concurrency_group":0,"qostest":"","qos_test_uid":"","timeout":"10000000000","host":"",)"
         R"("server_port":"443","server_addr":""})"},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<TaskConfiguration> configuration = c.make();
        EXPECT_EQ(BoostJsonHelper::print<TaskConfiguration>(*configuration), c.expected);
    }
}

TEST(TaskConfigurationWriter, BaseKeysSurviveARoundTripThroughTheDispatcher) {
    for (const char* json :
         {R"({"concurrency_group":12,"qostest":"tcp","qos_test_uid":"9","timeout":"7","host":"h","server_port":"1",)"
          R"("server_addr":"s"})",
          R"({"concurrency_group":0,"qostest":"MKIT_DASH","qos_test_uid":"","timeout":"10000000000","host":"",)"
          R"("server_port":"443","server_addr":""})",
          R"({"concurrency_group":3,"qostest":"OOKLA_SPEEDTEST_EMBEDDED","qos_test_uid":"x","timeout":"1",)"
          R"("host":"","server_port":"2","server_addr":"y"})"}) {
        SCOPED_TRACE(json);
        const ConfigurationPtr configuration = read(json);
        ASSERT_NE(configuration, nullptr);
        EXPECT_EQ(BoostJsonHelper::print<TaskConfiguration>(*configuration), json);
    }
}

}  // namespace
}  // namespace tervane::measurement_library
