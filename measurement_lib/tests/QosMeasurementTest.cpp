// Whole measurements with QoS tests over real sockets: the controller peer
// serves a control document with TCP and UDP port, non-transparent proxy and
// VoIP objectives beside a command (and one with an objective of every QoS
// type), the QoS peer is the QoS control server and the far end of the tests,
// dnsmasq and nginx started by the test answer the DNS and HTTP proxy tests,
// and the collector peer receives the report.

#include <gtest/gtest.h>

#include <Poco/MD5Engine.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RunnerConfiguration.h"
#include "dto/ApiResponse.h"
#include "dto/MeasurementResultResponse.h"
#include "peers/ControllerPeer.h"
#include "peers/DnsmasqPeer.h"
#include "peers/NginxPeer.h"
#include "peers/QosPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "support/Ipv6Loopback.h"
#include "support/QosRunFixture.h"
#include "support/TimeFactor.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::ControllerPeer;
using tervane::testing::DnsmasqPeer;
using tervane::testing::NginxPeer;
using tervane::testing::QosPeer;
using tervane::testing::QosRunDocument;
using tervane::testing::TrustedTestCertificates;
using EventKind = QosPeer::EventKind;
namespace vyl = tervane::vyl;

namespace {

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

// c-ares would append the machine's search domains to the DNS test's name
// that does not exist, and dnsmasq refuses those; LOCALDOMAIN is c-ares' own
// override of that list (set before any thread runs, handed down to children).
class NoSearchDomains : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("LOCALDOMAIN", "", 1); }
};
const auto* const noSearch = ::testing::AddGlobalTestEnvironment(new NoSearchDomains);

// Every QoS progress update the callback hub delivers, in order.
class ProgressRecorder {
public:
    ProgressRecorder() {
        vyl::Log::onQosUpdate = [this](std::shared_ptr<vyl::QosProgressUpdate> update) {
            std::lock_guard lock(mutex_);
            updates_.push_back(*update);
        };
    }
    ~ProgressRecorder() { vyl::Log::onQosUpdate = &vyl::SysOutLogger::onQosUpdate; }
    std::vector<vyl::QosProgressUpdate> updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<vyl::QosProgressUpdate> updates_;
};

// The results of the posted report by qos_test_uid.
std::map<std::string, nlohmann::json> reportedResults(const ControllerPeer& peer) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& request : peer.requests()) {
        if (request.resource != ControllerPeer::Resource::Collector) continue;
        const auto report = nlohmann::json::parse(request.body);
        for (const auto& entry : report.at("result")) {
            for (const auto& sub : entry.at("results")) {
                if (!sub.contains("results")) continue;
                for (const auto& result : sub.at("results")) {
                    if (result.is_object() && result.contains("qos_test_uid")) {
                        out[result.at("qos_test_uid").get<std::string>()] = result;
                    }
                }
            }
        }
    }
    return out;
}

struct Run {
    std::unique_ptr<ControllerPeer> controller;
    std::unique_ptr<RunnerConfiguration> configuration;
    std::unique_ptr<ApiResponse<MeasurementResultResponse>> answer;
};

Run measure(QosPeer& qos, QosRunDocument document, const char* fixture = "control-qos-port-tests.json") {
    document.qosPort = qos.port();
    Run run;
    run.controller = std::make_unique<ControllerPeer>();
    run.controller->setControlDocumentText(document.text(ControllerPeer::fixture(fixture)));
    run.configuration = std::make_unique<RunnerConfiguration>();
    run.configuration->controllerUrl = run.controller->controllerUrl();
    run.configuration->agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
    run.configuration->qosControlTokenSuffix = tervane::testing::qosTokenSuffix;
    run.configuration->useLogPattern = false;
    run.configuration->logLevel = 4;
    run.answer = MeasurementExecutorService::get()->executeFullMeasurement(*run.configuration, true, true, true);
    return run;
}

void expectPortTestsPassed(const std::map<std::string, nlohmann::json>& results) {
    for (const char* uid : {"301", "302"}) {
        SCOPED_TRACE(uid);
        ASSERT_TRUE(results.count(uid));
        const auto& tcp = results.at(uid);
        EXPECT_EQ(tcp.at("objective_task_type"), "TCP");
        EXPECT_EQ(tcp.at("status"), "OK");
        EXPECT_EQ(tcp.at("tcp_result_out"), "OK");
        EXPECT_EQ(tcp.at("tcp_result_out_response"), "PING");
    }
    ASSERT_TRUE(results.count("311"));
    EXPECT_EQ(results.at("311").at("status"), "OK");
    EXPECT_EQ(results.at("311").at("nontransproxy_result"), "OK");
    EXPECT_EQ(results.at("311").at("nontransproxy_result_response"), "GET /proxy-check HTTP/1.1");
    ASSERT_TRUE(results.count("321"));
    EXPECT_EQ(results.at("321").at("status"), "OK");
}

void expectStreamTestsPassed(const std::map<std::string, nlohmann::json>& results) {
    ASSERT_TRUE(results.count("371"));
    const auto& udp = results.at("371");
    EXPECT_EQ(udp.at("objective_task_type"), "UDP");
    EXPECT_EQ(udp.at("status"), "OK");
    EXPECT_EQ(udp.at("udp_result_out_num_packets"), 10);
    EXPECT_EQ(udp.at("udp_result_out_response_num_packets"), 10);
    EXPECT_EQ(udp.at("udp_result_out_packet_loss_rate"), 0);
    EXPECT_EQ(udp.at("udp_result_out_rtts").size(), 10u);
    EXPECT_TRUE(udp.at("udp_result_out_rtts").contains("9"));
    EXPECT_EQ(udp.at("udp_objective_delay"), 10000000);

    ASSERT_TRUE(results.count("381"));
    const auto& voip = results.at("381");
    EXPECT_EQ(voip.at("objective_task_type"), "VOIP");
    EXPECT_EQ(voip.at("status"), "OK");
    EXPECT_EQ(voip.at("voip_result_status"), "OK");
    EXPECT_EQ(voip.at("voip_objective_call_duration"), 500000000);
    EXPECT_EQ(voip.at("voip_result_in_num_packets"), 25);
    EXPECT_EQ(voip.at("voip_result_in_sequence_error"), 0);
    EXPECT_EQ(voip.at("voip_result_out_num_packets"), 25);
    EXPECT_EQ(voip.at("voip_result_out_long_seq"), 25);
}

// A whole run of the port-tests document against `qos`: every test passed, over one control
// connection.
void expectEveryTestPassed(QosPeer& qos, const QosRunDocument& document) {
    const auto run = measure(qos, document);
    ASSERT_NE(run.answer, nullptr);
    const auto results = reportedResults(*run.controller);
    expectPortTestsPassed(results);
    expectStreamTestsPassed(results);
    ASSERT_EQ(qos.events(EventKind::Connected).size(), 1u);
}

TEST(QosMeasurementTest, PortTestsRunOverOneControlConnectionAndReportProgressInOrder) {
    QosPeer qos;
    ProgressRecorder progress;
    const QosRunDocument document;
    const auto run = measure(qos, document);
    ASSERT_NE(run.answer, nullptr);

    const auto results = reportedResults(*run.controller);
    expectPortTestsPassed(results);
    expectStreamTestsPassed(results);
    EXPECT_EQ(results.at("301").at("tcp_objective_out_port"), std::stoi(document.tcpPort1));
    EXPECT_EQ(results.at("371").at("udp_objective_out_port"), std::stoi(document.udpPort));
    EXPECT_EQ(results.at("381").at("voip_objective_out_port"), std::stoi(document.voipPort));
    EXPECT_EQ(results.at("311").at("nontransproxy_objective_port"), std::stoi(document.ntpPort));

    // One control connection for the run, with the token of the run's agent,
    // closed when the run ended.
    const auto tokens = qos.events(EventKind::Token);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].line, "TOKEN " + run.configuration->agentUuid + tervane::testing::qosTokenSuffix);
    EXPECT_EQ(qos.events(EventKind::Connected).size(), 1u);
    EXPECT_TRUE(qos.waitForEvents(EventKind::Closed, 1, 5s));
    // Two TCP tests and a proxy test ask once, the UDP and VoIP tests twice each.
    EXPECT_EQ(qos.events(EventKind::Request).size(), 7u);

    // Progress: from nothing to everything, never backwards; each group's
    // type is done before the next group's moves.
    const auto updates = progress.updates();
    ASSERT_GE(updates.size(), 5u);
    EXPECT_EQ(updates.front().progress, 0.0);
    EXPECT_EQ(updates.back().progress, 1.0);
    for (std::size_t i = 1; i < updates.size(); ++i) {
        EXPECT_GE(updates[i].progress, updates[i - 1].progress) << "update " << i;
        const auto& types = updates[i].qos_type_to_progress;
        if (types.at("NON_TRANSPARENT_PROXY") > 0 || types.at("VOIP") > 0) {
            EXPECT_EQ(types.at("TCP"), 1.0f) << "update " << i;
            EXPECT_EQ(types.at("UDP"), 1.0f) << "update " << i;
        }
        if (types.at("CMD") > 0) {
            EXPECT_EQ(types.at("NON_TRANSPARENT_PROXY"), 1.0f) << "update " << i;
            EXPECT_EQ(types.at("VOIP"), 1.0f) << "update " << i;
        }
    }
    EXPECT_EQ(updates.back().finished_qos_types,
              (std::vector<std::string>{"CMD", "NON_TRANSPARENT_PROXY", "TCP", "UDP", "VOIP"}));
}

TEST(QosMeasurementTest, TlsControlConnectionVerifiedWithTheTestCa) {
    QosPeer::Options options;
    options.tls = TrustedTestCertificates::certificates().server();
    QosPeer qos(options);
    QosRunDocument document;
    document.host = "localhost";
    document.tls = true;
    ASSERT_NO_FATAL_FAILURE(expectEveryTestPassed(qos, document));
    EXPECT_EQ(qos.events(EventKind::Connected)[0].detail, "server name: localhost");
}

// The name that testing/fixtures/hosts-two-addresses gives ::1 first, where no peer
// listens, and 127.0.0.1 second (ctest runs this binary under testing/support/with-hosts
// with it: QosMeasurementWithTwoAddressHosts). Its first address, or nothing when it
// does not resolve.
constexpr const char* twoAddressHost = "two-addresses.test";

std::optional<std::string> firstAddressOf(const std::string& name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = found->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
    ::inet_ntop(found->ai_family, address, text, sizeof text);
    ::freeaddrinfo(found);
    return std::string(text);
}

// A server name whose first address takes nothing and whose second is the server's (as
// "localhost" is on Debian, ::1 before 127.0.0.1, against a server on 127.0.0.1): the
// control connection reaches the second, and the UDP and VoIP tests send there too
// instead of into the first.
TEST(QosMeasurementTest, StreamTestsGoWhereTheControlConnectionWent) {
    const auto first = firstAddressOf(twoAddressHost);
    if (!first) GTEST_SKIP() << twoAddressHost << " resolves only under testing/support/with-hosts";
    // Where ::1 cannot be reached the resolver puts 127.0.0.1 first, and the name has no first
    // address that takes nothing.
    if (*first != "::1") {
        GTEST_SKIP() << "the resolver puts " << *first << " first for " << twoAddressHost << ", not ::1"
                     << (tervane::testing::ipv6LoopbackUnavailable() ? " (" + *tervane::testing::ipv6LoopbackUnavailable() + ")"
                                                                   : std::string());
    }
    QosPeer qos;
    QosRunDocument document;
    document.host = twoAddressHost;
    expectEveryTestPassed(qos, document);
}

TEST(QosMeasurementTest, RefusedTokenFailsTheQosTestsWhileTheOtherTasksGoOn) {
    QosPeer::Options options;
    options.knobs.refuseToken = true;
    QosPeer qos(options);
    QosRunDocument document;
    document.timeoutNs = "500000000";
    const auto started = std::chrono::steady_clock::now();
    const auto run = measure(qos, document);
    EXPECT_LT(std::chrono::steady_clock::now() - started, tervane::testing::scaled(20s, 30s));
    ASSERT_NE(run.answer, nullptr);

    // Nothing was ever sent after the refusal: the connection is gone, so every test that
    // needs it ends at once as an error instead of waiting out its time-out.
    EXPECT_TRUE(qos.events(EventKind::Request).empty());
    EXPECT_EQ(qos.events(EventKind::Token).size(), 1u);
    const auto results = reportedResults(*run.controller);
    for (const char* uid : {"301", "302"}) {
        ASSERT_TRUE(results.count(uid)) << uid;
        EXPECT_EQ(results.at(uid).at("status"), "ERROR") << uid;
        EXPECT_EQ(results.at(uid).at("tcp_result_out"), "") << uid;
    }
    ASSERT_TRUE(results.count("311"));
    EXPECT_EQ(results.at("311").at("status"), "ERROR");
    EXPECT_EQ(results.at("311").at("nontransproxy_result"), "ERROR");
    ASSERT_TRUE(results.count("371"));
    EXPECT_EQ(results.at("371").at("status"), "ERROR");
    EXPECT_EQ(results.at("371").at("udp_result_out_response_num_packets"), 0);
    ASSERT_TRUE(results.count("381"));
    EXPECT_EQ(results.at("381").at("status"), "ERROR");
    EXPECT_EQ(results.at("381").at("voip_result_in_num_packets"), 0);
    ASSERT_TRUE(results.count("321"));
    EXPECT_EQ(results.at("321").at("status"), "OK");
}

TEST(QosMeasurementTest, EveryQosTypeOfTheDocumentRunsAndReportsItsResult) {
    if (const auto reason = DnsmasqPeer::unavailableReason()) GTEST_SKIP() << *reason;
    if (const auto reason = NginxPeer::unavailableReason()) GTEST_SKIP() << *reason;
    DnsmasqPeer::Options records;
    records.hosts.push_back({"www.qos.test", {"192.0.2.10", "192.0.2.11"}, 120});
    DnsmasqPeer dns(records);
    NginxPeer nginx;
    QosPeer qos;
    ProgressRecorder progress;
    QosRunDocument document;
    document.dnsResolver = dns.server();
    document.httpUrl = nginx.url("file.bin");
    const auto run = measure(qos, document, "control-qos-all-types.json");
    ASSERT_NE(run.answer, nullptr);

    const auto results = reportedResults(*run.controller);
    for (const char* uid : {"301", "311", "321", "331", "341", "351", "352", "361", "362", "371", "381"}) {
        ASSERT_TRUE(results.count(uid)) << uid;
        EXPECT_EQ(results.at(uid).at("status"), "OK") << uid << ": " << results.at(uid).dump();
    }
    EXPECT_EQ(results.at("301").at("tcp_result_out"), "OK");
    EXPECT_EQ(results.at("311").at("nontransproxy_result"), "OK");
    expectStreamTestsPassed(results);

    const auto& sip = results.at("331");
    EXPECT_EQ(sip.at("objective_task_type"), "SIP");
    EXPECT_EQ(sip.at("sip_result"), "OK");
    EXPECT_EQ(sip.at("sip_result_cssr"), 1.0);
    EXPECT_EQ(sip.at("sip_result_ccsr"), 1.0);
    EXPECT_EQ(sip.at("sip_result_dcr"), 0.0);
    EXPECT_EQ(sip.at("sip_objective_count"), "2");
    EXPECT_EQ(sip.at("sip_objective_port"), document.sipPort);
    // The peer records the last hang-up once its answer has gone out, which may be after the report.
    EXPECT_TRUE(qos.waitForEvents(EventKind::Sip, 4, 5000ms));
    EXPECT_EQ(qos.events(EventKind::Sip).size(), 4u) << "two calls of INVITE and BYE";

    const auto& traceroute = results.at("341");
    EXPECT_EQ(traceroute.at("traceroute_result_status"), "OK");
    EXPECT_EQ(traceroute.at("traceroute_result_hops"), 1);
    EXPECT_EQ(traceroute.at("traceroute_objective_max_hops"), 3);
    EXPECT_EQ(traceroute.at("traceroute_objective_host"), "127.0.0.1");
    ASSERT_EQ(traceroute.at("traceroute_result_details").size(), 1u);
    const auto& hop = traceroute.at("traceroute_result_details")[0];
    EXPECT_EQ(hop.at("host"), "127.0.0.1");
    EXPECT_GT(hop.at("time").get<std::uint64_t>(), 0u);
    EXPECT_EQ(hop.size(), 2u) << hop.dump();

    const auto& found = results.at("351");
    EXPECT_EQ(found.at("dns_result_info"), "OK");
    EXPECT_EQ(found.at("dns_result_status"), "NOERROR");
    EXPECT_EQ(found.at("dns_result_entries_found"), 2);
    EXPECT_EQ(found.at("dns_objective_resolver"), dns.server());
    EXPECT_EQ(found.at("dns_objective_dns_record"), "A");
    std::set<std::string> addresses;
    for (const auto& entry : found.at("dns_result_entries")) {
        addresses.insert(entry.at("dns_result_address").get<std::string>());
        EXPECT_EQ(entry.at("dns_result_ttl"), 120);
    }
    EXPECT_EQ(addresses, (std::set<std::string>{"192.0.2.10", "192.0.2.11"}));
    EXPECT_TRUE(found.contains("dns_result_duration"));
    EXPECT_EQ(results.at("352").at("dns_result_status"), "NXDOMAIN");
    EXPECT_EQ(results.at("352").at("dns_result_entries_found"), 0);
    EXPECT_FALSE(results.at("352").contains("dns_objective_dns_record"));

    const std::string file = NginxPeer::standardFiles().at("file.bin");
    auto md5 = [](const std::string& bytes) {
        Poco::MD5Engine engine;
        engine.update(bytes);
        return Poco::DigestEngine::digestToHex(engine.digest());
    };
    const auto& whole = results.at("361");
    EXPECT_EQ(whole.at("http_result_status"), "200");
    EXPECT_EQ(whole.at("http_result_length"), "1000");
    EXPECT_EQ(whole.at("http_result_hash"), md5(file));
    EXPECT_EQ(whole.at("http_objective_url"), document.httpUrl);
    EXPECT_FALSE(whole.contains("http_objective_range"));
    EXPECT_NE(whole.at("http_result_header").get<std::string>().find("Content-Length: 1000\n"), std::string::npos);
    const auto& part = results.at("362");
    EXPECT_EQ(part.at("http_result_status"), "206");
    EXPECT_EQ(part.at("http_result_length"), "100");
    EXPECT_EQ(part.at("http_result_hash"), md5(file.substr(0, 100)));
    EXPECT_EQ(part.at("http_objective_range"), "bytes=0-99");

    // Only the tests that need the control server asked it; one connection.
    EXPECT_EQ(qos.events(EventKind::Token).size(), 1u);
    EXPECT_EQ(qos.events(EventKind::Request).size(), 8u) << "TCP, proxy, two SIP calls, UDP and VoIP twice each";
    const auto updates = progress.updates();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().progress, 1.0);
    EXPECT_EQ(updates.back().finished_qos_types,
              (std::vector<std::string>{"CMD", "DNS", "HTTP_PROXY", "NON_TRANSPARENT_PROXY", "SIP", "TCP",
                                        "TRACEROUTE", "UDP", "VOIP"}));
}

}  // namespace
