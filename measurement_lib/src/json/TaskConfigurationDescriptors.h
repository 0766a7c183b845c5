#pragma once

// The JSON members of the task configurations, in the order of their keys.
// Members left out here (the agent identifier, the speed task's further
// settings, the command line's markers) never travel as JSON.

#include <boost/describe/class.hpp>

#include "tasks/EngineTaskConfigurations.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/TaskConfiguration.h"

namespace tervane::measurement_library {

BOOST_DESCRIBE_STRUCT(TaskConfiguration, (),
                      (concurrency_group, qostest, qos_test_uid, timeout, host, server_port, server_addr))

// DNS and TRACEROUTE declare their own "host"; it hides the base's and is read
// after "server_addr".
BOOST_DESCRIBE_STRUCT(DnsTaskConfiguration, (TaskConfiguration), (host, record, resolver))
BOOST_DESCRIBE_STRUCT(TcpTaskConfiguration, (TaskConfiguration), (in_port, out_port))
BOOST_DESCRIBE_STRUCT(UdpTaskConfiguration, (TaskConfiguration), (delay, out_num_packets, out_port))
BOOST_DESCRIBE_STRUCT(SipTaskConfiguration, (TaskConfiguration), (port, count, from, to, call_duration, via))
BOOST_DESCRIBE_STRUCT(NonTransparentProxyTaskConfiguration, (TaskConfiguration), (request, port))
BOOST_DESCRIBE_STRUCT(VoipTaskConfiguration, (TaskConfiguration),
                      (call_duration, call_duration_ns, out_port, sample_rate, bps, delay, payload, buffer))
BOOST_DESCRIBE_STRUCT(TracerouteTaskConfiguration, (TaskConfiguration), (host, max_hops))
BOOST_DESCRIBE_STRUCT(HttpProxyTaskConfiguration, (TaskConfiguration), (download_timeout, url, conn_timeout, range))

BOOST_DESCRIBE_STRUCT(VylTaskConfiguration, (TaskConfiguration),
                      (port, use_tls, upload_duration_seconds, download_duration_seconds, skip_certificate_validation))
BOOST_DESCRIBE_STRUCT(MeasurementKitTaskConfiguration, (TaskConfiguration), (input))
BOOST_DESCRIBE_STRUCT(BrowsertimeChromeConfiguration, (), (args, binaryPath, chromedriverPath))
BOOST_DESCRIBE_STRUCT(BrowsertimeConfiguration, (),
                      (headless, useSameDir, resultDir, output, skipHar, cacheClearRaw, browser, iterations, chrome))
BOOST_DESCRIBE_STRUCT(BrowsertimeTaskConfiguration, (TaskConfiguration), (url, browsertime))
BOOST_DESCRIBE_STRUCT(CommandLineTaskConfiguration, (TaskConfiguration), (command))
BOOST_DESCRIBE_STRUCT(EmailTaskConfiguration, (TaskConfiguration),
                      (smtp_host, smtp_port, smtp_username, smtp_password, imap_host, imap_port, imap_username,
                       imap_password, imap_mailbox_name, from_email, from_name, to_email, to_name,
                       smtp_connect_timeout_ns, imap_connect_timeout_ns, imap_search_delay_ns,
                       imap_max_search_attempts, delete_message_afterwards, fail_if_message_cannot_be_fetched))
BOOST_DESCRIBE_STRUCT(MulticastRtpTaskConfiguration, (TaskConfiguration),
                      (port, multicast_address, stream_duration_ns, buffer_ns))
BOOST_DESCRIBE_STRUCT(OoklaSpeedtestCliTaskConfiguration, (TaskConfiguration),
                      (server_id, server_host, bind_interface, bind_ip))
BOOST_DESCRIBE_STRUCT(ProgramTaskConfiguration, (TaskConfiguration), (taskName, program, arguments))
BOOST_DESCRIBE_STRUCT(KwivTaskConfiguration, (TaskConfiguration), (kwiv_command, control_server, submit_result))
BOOST_DESCRIBE_STRUCT(SeleniumBrowserTaskConfiguration, (TaskConfiguration), (url))
BOOST_DESCRIBE_STRUCT(VoipPjsipTaskConfiguration, (TaskConfiguration),
                      (call_to_uri, public_address, credentials_server, credentials_id, credentials_username,
                       credentials_realm, credentials_password, server_register_timeout_ns, call_duration_ns,
                       num_calls))

}  // namespace tervane::measurement_library
