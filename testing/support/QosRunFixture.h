#pragma once

// Test support: the control documents "control-qos-port-tests.json" and
// "control-qos-all-types.json" filled in for a QoS peer of the test (and, for
// the second, a dnsmasq and an nginx of the test), and the rest of a QoS
// control token that the peer accepts. The documents' placeholders:
// {{QOS_HOST}}, {{QOS_PORT}}, {{QOS_ENCRYPTION}}, {{QOS_TIMEOUT}}
// (nanoseconds), {{TCP_PORT_1}}, {{TCP_PORT_2}}, {{NTP_PORT}}, {{SIP_PORT}},
// {{UDP_PORT}}, {{VOIP_PORT}} (UDP), {{TRACEROUTE_HOST}}, {{DNS_RESOLVER}}
// ("127.0.0.1:PORT"), {{HTTP_URL}};
// {{AGENT_UUID}} and {{COLLECTOR_URL}} are the controller peer's.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/FreePort.h"

namespace tervane::testing {

// "_" + ten-digit Unix time + "_" + 27 base64 characters + the JSON escape of "=".
inline const std::string qosTokenSuffix = "_1700000000_c2lnbmF0dXJlT2ZUaGVMb29wYmF\\u003d";

inline std::string fillPlaceholders(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        const std::string placeholder = "{{" + name + "}}";
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

struct QosRunDocument {
    std::string host = "127.0.0.1";
    std::uint16_t qosPort = 0;
    bool tls = false;
    std::string timeoutNs = "5000000000";
    // The peer opens these when the client asks, long after they were picked.
    std::string tcpPort1 = std::to_string(freeLoopbackPortBelowEphemeralRange());
    std::string tcpPort2 = std::to_string(freeLoopbackPortBelowEphemeralRange());
    std::string ntpPort = std::to_string(freeLoopbackPortBelowEphemeralRange());
    std::string sipPort = std::to_string(freeLoopbackPortBelowEphemeralRange());
    std::string udpPort = std::to_string(freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM));
    std::string voipPort = std::to_string(freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM));
    std::string tracerouteHost = "127.0.0.1";
    std::string dnsResolver;  // the test's dnsmasq
    std::string httpUrl;      // a file of the test's nginx

    // The fixture with this run's values; the controller peer's own placeholders stay.
    std::string text(const std::filesystem::path& fixture) const {
        std::ifstream in(fixture);
        if (!in) {
            throw std::runtime_error("cannot read " + fixture.string());
        }
        std::stringstream content;
        content << in.rdbuf();
        return fillPlaceholders(content.str(), {{"QOS_HOST", host},
                                                {"QOS_PORT", std::to_string(qosPort)},
                                                {"QOS_ENCRYPTION", tls ? "true" : "false"},
                                                {"QOS_TIMEOUT", timeoutNs},
                                                {"TCP_PORT_1", tcpPort1},
                                                {"TCP_PORT_2", tcpPort2},
                                                {"NTP_PORT", ntpPort},
                                                {"SIP_PORT", sipPort},
                                                {"UDP_PORT", udpPort},
                                                {"VOIP_PORT", voipPort},
                                                {"TRACEROUTE_HOST", tracerouteHost},
                                                {"DNS_RESOLVER", dnsResolver},
                                                {"HTTP_URL", httpUrl}});
    }
};

}  // namespace tervane::testing
