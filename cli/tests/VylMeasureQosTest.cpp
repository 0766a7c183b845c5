// vyl-measure as a user runs it: a separate process that registers with the
// controller peer, runs the QoS tests of its control document against the QoS
// peer (plain and over TLS with the test CA), prints the QoS progress and
// posts the report.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/ControllerPeer.h"
#include "peers/QosPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "support/QosRunFixture.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using tervane::testing::ChildProcess;
using tervane::testing::ControllerPeer;
using tervane::testing::QosPeer;
using tervane::testing::QosRunDocument;
using tervane::testing::TempDir;
using tervane::testing::TrustedTestCertificates;

namespace {

// SSL_CERT_FILE names the test CA in this process, and so in the child's environment.
const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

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
        controller.setControlDocumentText(document.text(ControllerPeer::fixture("control-qos-port-tests.json")));

        TempDir dir;
        ChildProcess measure({VYL_MEASURE, "--controller", controller.controllerUrl(), "--agent-uuid",
                              "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10", "--qos-token-suffix",
                              tervane::testing::qosTokenSuffix, "--log-level", "3"},
                             dir.path() / "output");
        const auto bound = std::chrono::steady_clock::now() + 60s;
        while (measure.running() && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(20ms);
        }
        measure.stop();
        const std::string output = readFile(dir.path() / "output");
        EXPECT_EQ(measure.exitStatus(), 0) << output;

        const auto progress = progressOf(output);
        ASSERT_FALSE(progress.empty()) << output;
        EXPECT_EQ(progress.front(), 0);
        EXPECT_EQ(progress.back(), 100);
        for (std::size_t i = 1; i < progress.size(); ++i) {
            EXPECT_GE(progress[i], progress[i - 1]) << output;
        }

        std::map<std::string, std::string> statuses;
        for (const auto& request : controller.requests()) {
            if (request.resource != ControllerPeer::Resource::Collector) continue;
            const auto report = nlohmann::json::parse(request.body);
            for (const auto& entry : report.at("result")) {
                for (const auto& sub : entry.at("results")) {
                    if (!sub.contains("results")) continue;
                    for (const auto& result : sub.at("results")) {
                        if (result.is_object() && result.contains("qos_test_uid")) {
                            statuses[result.at("qos_test_uid").get<std::string>()] = result.at("status").get<std::string>();
                        }
                    }
                }
            }
        }
        EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                                {"301", "OK"}, {"302", "OK"}, {"311", "OK"}, {"321", "OK"}}))
            << output;
        EXPECT_EQ(qos.events(QosPeer::EventKind::Token).size(), 1u);
    }
}

}  // namespace
