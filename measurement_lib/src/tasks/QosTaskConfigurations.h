#pragma once

// Configurations of the QoS tests. Ports, counts and durations arrive from the
// control document as texts and stay texts until a test needs them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tasks/TaskConfiguration.h"

namespace tervane::measurement_library {

class DnsTaskConfiguration : public TaskConfiguration {
public:
    DnsTaskConfiguration() : TaskConfiguration("") {}
    ~DnsTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "DNS";
    // The DNS test's own target; hides the base member, which stays empty.
    std::string host;
    std::optional<std::string> record;
    std::optional<std::string> resolver;
};

class TcpTaskConfiguration : public TaskConfiguration {
public:
    TcpTaskConfiguration() : TaskConfiguration("") {}
    ~TcpTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "TCP";
    std::string in_port;
    std::string out_port;
};

class UdpTaskConfiguration : public TaskConfiguration {
public:
    UdpTaskConfiguration() : TaskConfiguration("") {}
    ~UdpTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "UDP";
    std::string delay;
    std::string out_num_packets;
    std::string out_port;
};

class SipTaskConfiguration : public TaskConfiguration {
public:
    SipTaskConfiguration() : TaskConfiguration("") {}
    ~SipTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "SIP";
    std::string port;
    std::string count;
    std::string from;
    std::string to;
    std::string call_duration = "3000000000";
    std::string via;
};

class NonTransparentProxyTaskConfiguration : public TaskConfiguration {
public:
    NonTransparentProxyTaskConfiguration() : TaskConfiguration("") {}
    ~NonTransparentProxyTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "NON_TRANSPARENT_PROXY";
    std::string request;
    std::string port;
};

class VoipTaskConfiguration : public TaskConfiguration {
public:
    VoipTaskConfiguration() : TaskConfiguration("") {}
    ~VoipTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "VOIP";
    // When not empty, taken instead of call_duration_ns.
    std::string call_duration;
    uint64_t call_duration_ns = 1000000000;
    std::string out_port;
    uint32_t sample_rate = 8000;
    uint32_t bps = 8;
    std::string delay = "20000000.000000";
    uint32_t payload = 8;
    uint64_t buffer = 100000000;
};

class TracerouteTaskConfiguration : public TaskConfiguration {
public:
    TracerouteTaskConfiguration() : TaskConfiguration("") {}
    ~TracerouteTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "TRACEROUTE";
    // The traceroute's own target; hides the base member, which stays empty.
    std::string host;
    std::string max_hops;
};

class HttpProxyTaskConfiguration : public TaskConfiguration {
public:
    HttpProxyTaskConfiguration() : TaskConfiguration("") {}
    ~HttpProxyTaskConfiguration() override;
    std::unique_ptr<TaskConfiguration> clone() const override;
    static constexpr const char* QOS_TEST_NAME = "HTTP_PROXY";
    std::optional<std::string> download_timeout;
    std::optional<std::string> url;
    std::optional<std::string> conn_timeout;
    std::optional<std::string> range;
};

}  // namespace tervane::measurement_library
