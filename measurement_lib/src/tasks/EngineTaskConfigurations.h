#pragma once

// Configurations of the speed test and of the tasks that run outside programs,
// and of the task types that only the older Java client carries out.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tasks/TaskConfiguration.h"

namespace tervane::measurement_library {

class VylTaskConfiguration : public TaskConfiguration {
public:
    VylTaskConfiguration() : TaskConfiguration("VYL") {}
    ~VylTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "VYL";
    // Read from the control document once, in range (OptionValue).
    uint16_t port = 443;
    uint16_t port_udp = 6142;
    bool use_tls = true;
    bool perform_rtt = true;
    bool perform_download = true;
    bool perform_upload = true;
    uint32_t download_duration_seconds = 10;
    uint32_t upload_duration_seconds = 10;
    // Off: the speed test's TLS connections verify the server's chain and host name.
    bool skip_certificate_validation = false;
    // Access token for the measurement server; supplied by the control document.
    std::string auth_token;
};

class MeasurementKitTaskConfiguration : public TaskConfiguration {
public:
    MeasurementKitTaskConfiguration() : TaskConfiguration("") {}
    ~MeasurementKitTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    // Prefix of the task type; the test name follows it ("MKIT_DASH").
    static constexpr const char* QOS_TEST_NAME = "MKIT_";
    std::string input;
};

class CommandLineTaskConfiguration : public TaskConfiguration {
public:
    CommandLineTaskConfiguration() : TaskConfiguration("") {}
    ~CommandLineTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "CMDLINE";
    std::string command;
    // Not read from the control document; they stay empty.
    std::string resultStart;
    std::string resultEnd;
    std::string input;
};

class OoklaSpeedtestCliTaskConfiguration : public TaskConfiguration {
public:
    OoklaSpeedtestCliTaskConfiguration() : TaskConfiguration("") {}
    ~OoklaSpeedtestCliTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    // The same class also serves the task type "OOKLA_SPEEDTEST_EMBEDDED".
    static constexpr const char* QOS_TEST_NAME = "OOKLA_SPEEDTEST_CLI";
    std::optional<std::string> server_id;
    std::optional<std::string> server_host;
    std::optional<std::string> bind_interface;
    std::optional<std::string> bind_ip;
};

class ProgramTaskConfiguration : public TaskConfiguration {
public:
    ProgramTaskConfiguration() : TaskConfiguration("") {}
    ~ProgramTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "PROGRAM";
    std::string taskName;
    std::string program;
    std::string arguments;
};

class KwivTaskConfiguration : public TaskConfiguration {
public:
    KwivTaskConfiguration() : TaskConfiguration("") {}
    ~KwivTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "KWIV";
    std::string kwiv_command;
    std::string control_server;
    bool submit_result = false;
};

struct BrowsertimeChromeConfiguration {
    std::set<std::string> args;
    std::optional<std::string> binaryPath;
    std::optional<std::string> chromedriverPath;
};

struct BrowsertimeConfiguration {
    bool headless = true;
    bool useSameDir = true;
    std::string resultDir = "/tmp";
    std::string output = "browsertime";
    bool skipHar = true;
    bool cacheClearRaw = true;
    std::string browser = "chrome";
    uint32_t iterations = 1;
    BrowsertimeChromeConfiguration chrome;
};

class BrowsertimeTaskConfiguration : public TaskConfiguration {
public:
    BrowsertimeTaskConfiguration() : TaskConfiguration("") {}
    ~BrowsertimeTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "BROWSERTIME";
    std::string url;
    BrowsertimeConfiguration browsertime;
};

class EmailTaskConfiguration : public TaskConfiguration {
public:
    EmailTaskConfiguration() : TaskConfiguration("") {}
    ~EmailTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "EMAIL";
    std::string smtp_host;
    uint16_t smtp_port = 587;
    std::string smtp_username;
    std::string smtp_password;
    std::string imap_host;
    uint16_t imap_port = 993;
    std::string imap_username;
    std::string imap_password;
    std::string imap_mailbox_name = "INBOX";
    std::string from_email;
    std::string from_name;
    std::string to_email;
    std::string to_name;
    uint64_t smtp_connect_timeout_ns = 2000000000;
    uint64_t imap_connect_timeout_ns = 2000000000;
    uint64_t imap_search_delay_ns = 100000000;
    int32_t imap_max_search_attempts = 100;
    bool delete_message_afterwards = true;
    bool fail_if_message_cannot_be_fetched = false;
};

class MulticastRtpTaskConfiguration : public TaskConfiguration {
public:
    MulticastRtpTaskConfiguration() : TaskConfiguration("") {}
    ~MulticastRtpTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "MULTICAST_RTP";
    uint16_t port = 10000;
    std::string multicast_address;
    uint64_t stream_duration_ns = 0;
    uint64_t buffer_ns = 0;
};

class SeleniumBrowserTaskConfiguration : public TaskConfiguration {
public:
    SeleniumBrowserTaskConfiguration() : TaskConfiguration("") {}
    ~SeleniumBrowserTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "SELENIUM_BROWSER";
    std::string url;
};

class VoipPjsipTaskConfiguration : public TaskConfiguration {
public:
    VoipPjsipTaskConfiguration() : TaskConfiguration("") {}
    ~VoipPjsipTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "VOIP_PJSIP";
    std::string call_to_uri;
    std::string public_address;
    std::string credentials_server;
    std::string credentials_id;
    std::string credentials_username;
    std::string credentials_realm = "*";
    std::string credentials_password;
    uint64_t server_register_timeout_ns = 5000000000;
    uint64_t call_duration_ns = 10000000000;
    uint32_t num_calls = 1;
};

// The bundle of configurations that no executor takes, run by the older Java
// client in one call. It refers to the gathered configurations; they belong to the run.
class JavaTaskConfiguration : public TaskConfiguration {
public:
    JavaTaskConfiguration() : TaskConfiguration("") {}
    ~JavaTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;

    // Its parameter text for the client: getParameterStringRepresentation in
    // json/JavaTaskConfigurationJson.h.
    std::vector<TaskConfiguration*> taskConfigurations;

    // The access token the client receives with every configuration. Set by
    // the embedding application, from any thread, also while a run reads it.
    static void setClientToken(std::string token);
    static std::string clientToken();
};

}  // namespace tervane::measurement_library
