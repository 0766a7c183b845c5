// vyl-measure as a user runs it: a separate process that registers with the
// controller peer, runs the QoS tests of its control document against the QoS
// peer (plain and over TLS with the test CA), and a document with every QoS
// type built so far against the QoS peer, dnsmasq and nginx, prints the QoS
// progress and posts the report.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/ControllerPeer.h"
#include "peers/DnsmasqPeer.h"
#include "peers/NginxPeer.h"
#include "peers/QosPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "support/FakeProgram.h"
#include "support/QosRunFixture.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using tervane::testing::ChildProcess;
using tervane::testing::ControllerPeer;
using tervane::testing::DnsmasqPeer;
using tervane::testing::NginxPeer;
using tervane::testing::QosPeer;
using tervane::testing::QosRunDocument;
using tervane::testing::TempDir;
using tervane::testing::TrustedTestCertificates;

namespace {

// SSL_CERT_FILE names the test CA in this process, and so in the child's environment.
const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

// c-ares would append the machine's search domains to the DNS test's name
// that does not exist, and dnsmasq refuses those; LOCALDOMAIN is c-ares' own
// override of that list (set before any thread runs, handed down to children).
class NoSearchDomains : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("LOCALDOMAIN", "", 1); }
};
const auto* const noSearch = ::testing::AddGlobalTestEnvironment(new NoSearchDomains);

// The percentages of the "[progress]" lines, in the order printed.
std::vector<int> progressOf(const std::string& output) {
    std::vector<int> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[progress]", 0) == 0) {
            out.push_back(std::stoi(line.substr(10, line.find('%') - 10)));
        }
    }
    return out;
}

// The results of the posted reports by qos_test_uid.
std::map<std::string, nlohmann::json> reportedResults(const ControllerPeer& controller) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& request : controller.requests()) {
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

// vyl-measure with `document` (made from the fixture) as the control document
// of `controller` and the QoS peer's token suffix, stopped once `bound` has
// passed; it must end with status 0 and its progress at 100 %. Its output.
std::string runToTheEnd(ControllerPeer& controller, const QosRunDocument& document, const char* fixture,
                        std::chrono::seconds bound) {
    controller.setControlDocumentText(document.text(ControllerPeer::fixture(fixture)));
    TempDir dir;
    ChildProcess measure({VYL_MEASURE, "--controller", controller.controllerUrl(), "--agent-uuid",
                          "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10", "--qos-token-suffix", tervane::testing::qosTokenSuffix,
                          "--log-level", "3"},
                         dir.path() / "output");
    const auto until = std::chrono::steady_clock::now() + bound;
    while (measure.running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    measure.stop();
    const std::string output = tervane::testing::readWholeFile(dir.path() / "output");
    EXPECT_EQ(measure.exitStatus(), 0) << output;
    const auto progress = progressOf(output);
    EXPECT_FALSE(progress.empty()) << output;
    if (!progress.empty()) {
        EXPECT_EQ(progress.back(), 100) << output;
    }
    return output;
}

// The summary counts the tests of each QoS type that the report holds, all of them passed
// ("  TCP                   2 of 2 passed"), and every task as finished.
void expectEveryTypeCountedAsPassed(const std::string& output, const std::map<std::string, nlohmann::json>& results) {
    std::map<std::string, std::size_t> counts;
    for (const auto& [uid, result] : results) {
        const std::string type = result.value("objective_task_type", "");
        if (type != "CMDLINE") ++counts[type];  // a command line has a row of its own
    }
    ASSERT_FALSE(counts.empty());
    for (const auto& [type, count] : counts) {
        const std::string n = std::to_string(count);
        EXPECT_TRUE(std::regex_search(output, std::regex("\n  " + type + " +" + n + " of " + n + " passed\n")))
            << type << " in " << output;
    }
    EXPECT_TRUE(std::regex_search(output, std::regex("\nTasks: ([0-9]+) of \\1 finished\n"))) << output;
}

TEST(VylMeasureQosTest, RunsTheQosTestsOfTheControlDocumentAndPostsTheirResults) {
    struct Case {
        const char* name;
        bool tls;
        const char* host;
    };
    for (const Case c : {Case{"plain", false, "127.0.0.1"}, Case{"tls", true, "localhost"}}) {
        SCOPED_TRACE(c.name);
        QosPeer::Options options;
        if (c.tls) options.tls = TrustedTestCertificates::certificates().server();
        QosPeer qos(options);
        QosRunDocument document;
        document.host = c.host;
        document.tls = c.tls;
        document.qosPort = qos.port();
        ControllerPeer controller;
        const std::string output = runToTheEnd(controller, document, "control-qos-port-tests.json", 60s);

        const auto progress = progressOf(output);
        ASSERT_FALSE(progress.empty()) << output;
        EXPECT_EQ(progress.front(), 0);
        for (std::size_t i = 1; i < progress.size(); ++i) {
            EXPECT_GE(progress[i], progress[i - 1]) << output;
        }

        std::map<std::string, std::string> statuses;
        for (const auto& [uid, result] : reportedResults(controller)) {
            statuses[uid] = result.at("status").get<std::string>();
        }
        EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                                {"301", "OK"}, {"302", "OK"}, {"311", "OK"}, {"321", "OK"}, {"371", "OK"}, {"381", "OK"}}))
            << output;
        expectEveryTypeCountedAsPassed(output, reportedResults(controller));
        EXPECT_EQ(qos.events(QosPeer::EventKind::Token).size(), 1u);
    }
}

TEST(VylMeasureQosTest, RunsEveryQosTypeAgainstTheQosPeerDnsmasqAndNginx) {
    if (const auto reason = DnsmasqPeer::unavailableReason()) GTEST_SKIP() << *reason;
    if (const auto reason = NginxPeer::unavailableReason()) GTEST_SKIP() << *reason;
    DnsmasqPeer::Options records;
    records.hosts.push_back({"www.qos.test", {"192.0.2.10", "192.0.2.11"}, 120});
    DnsmasqPeer dns(records);
    NginxPeer::Options files;
    files.tls = TrustedTestCertificates::certificates().server();
    NginxPeer nginx(files);
    QosPeer qos;
    QosRunDocument document;
    document.qosPort = qos.port();
    document.dnsResolver = dns.server();
    document.httpUrl = nginx.tlsUrl("file.bin");
    ControllerPeer controller;
    const std::string output = runToTheEnd(controller, document, "control-qos-all-types.json", 90s);

    const auto results = reportedResults(controller);
    std::map<std::string, std::string> types;
    for (const auto& [uid, result] : results) {
        EXPECT_EQ(result.at("status"), "OK") << uid << ": " << result.dump();
        types[uid] = result.at("objective_task_type").get<std::string>();
    }
    EXPECT_EQ(types, (std::map<std::string, std::string>{{"301", "TCP"},
                                                         {"311", "NON_TRANSPARENT_PROXY"},
                                                         {"321", "CMDLINE"},
                                                         {"331", "SIP"},
                                                         {"341", "TRACEROUTE"},
                                                         {"351", "DNS"},
                                                         {"352", "DNS"},
                                                         {"361", "HTTP_PROXY"},
                                                         {"362", "HTTP_PROXY"},
                                                         {"371", "UDP"},
                                                         {"381", "VOIP"}}))
        << output;
    if (results.size() == 11) {
        EXPECT_EQ(results.at("331").at("sip_result_ccsr"), 1.0);
        EXPECT_EQ(results.at("341").at("traceroute_result_hops"), 1);
        EXPECT_EQ(results.at("351").at("dns_result_entries_found"), 2);
        EXPECT_EQ(results.at("352").at("dns_result_status"), "NXDOMAIN");
        EXPECT_EQ(results.at("361").at("http_result_length"), "1000");
        EXPECT_EQ(results.at("362").at("http_result_status"), "206");
        EXPECT_EQ(results.at("371").at("udp_result_out_packet_loss_rate"), 0);
        EXPECT_EQ(results.at("381").at("voip_result_in_num_packets"), 25);
    }
    expectEveryTypeCountedAsPassed(output, results);
    EXPECT_EQ(qos.events(QosPeer::EventKind::Token).size(), 1u);
}

}  // namespace
