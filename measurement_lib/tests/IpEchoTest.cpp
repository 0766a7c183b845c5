// The IP echo against the controller peer over real loopback sockets: the
// public address of the report, and the agent's addresses classified as
// public, behind NAT or unknown.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/ControllerPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "service/IpEchoService.h"
#include "support/FreePort.h"
#include "support/Ipv6Loopback.h"

using tervane::measurement_library::IpEchoService;
using tervane::testing::ControllerPeer;
using tervane::testing::TrustedTestCertificates;
using Fault = ControllerPeer::Fault;
using AddressMap = std::map<std::string, std::string>;

namespace {

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

// An echo address where nothing listens: on 127.0.0.1, or on [::1] (`ipv6`), whose port nothing
// takes on a machine with IPv6 either.
std::string unreachableEcho(bool ipv6 = false) {
    const auto port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange());
    return ipv6 ? "http://[::1]:" + port : "http://127.0.0.1:" + port;
}

ControllerPeer::Options onIpv6() {
    ControllerPeer::Options options;
    options.listenAddress = "::1";
    return options;
}

}  // namespace

TEST(IpEchoTest, PublicAddressIsWhatTheEchoReports) {
    struct Case {
        const char* name;
        std::function<void(ControllerPeer&)> setUp;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"the client's address", [](ControllerPeer&) {}, "127.0.0.1"},
        {"another address", [](ControllerPeer& p) { p.setReportedIpAddress("203.0.113.9"); }, "203.0.113.9"},
        {"an error status with data", [](ControllerPeer& p) {
             p.setAnswer("GET", "/ip", 500, R"({"data":{"ip_address":"198.51.100.4","ip_version":"IPv4"}})");
         }, "198.51.100.4"},
        {"an answer without data", [](ControllerPeer& p) { p.setFault(Fault::NotFoundJson); }, ""},
        {"no answer", [](ControllerPeer& p) { p.setFault(Fault::DropConnection); }, std::nullopt},
        {"malformed JSON", [](ControllerPeer& p) { p.setFault(Fault::MalformedJson); }, std::nullopt},
        {"wrong types", [](ControllerPeer& p) { p.setFault(Fault::WrongTypes); }, std::nullopt},
        {"an array", [](ControllerPeer& p) { p.setFault(Fault::JsonArray); }, std::nullopt},
        {"an HTML page", [](ControllerPeer& p) { p.setFault(Fault::ServerErrorHtml); }, std::nullopt},
        {"a huge body", [](ControllerPeer& p) { p.setFault(Fault::HugeBody); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer peer;
        c.setUp(peer);
        EXPECT_EQ(IpEchoService::getPublicIpAddress(peer.controllerUrl()), c.expected);
        ASSERT_EQ(peer.requestCount(), 1u);
        const auto request = peer.requests()[0];
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/ip");
        EXPECT_EQ(request.body, "");
        EXPECT_FALSE(request.header("Content-Type"));
    }
    EXPECT_EQ(IpEchoService::getPublicIpAddress(unreachableEcho()), std::nullopt);
}

TEST(IpEchoTest, EchoAddressKeepsItsPath) {
    ControllerPeer peer;
    EXPECT_EQ(IpEchoService::getPublicIpAddress(peer.url("/api/v1")), "127.0.0.1");
    ASSERT_EQ(peer.requestCount(), 1u);
    EXPECT_EQ(peer.requests()[0].target, "/api/v1/ip");
}

namespace {

struct Echo {
    std::function<void(ControllerPeer&)> setUp;
    bool ipv6 = false;
    bool unreachable = false;
};
struct ClassificationCase {
    const char* name;
    std::optional<Echo> v4;
    std::optional<Echo> v6;
    AddressMap expected;

    // Whether an echo of this case listens on ::1.
    bool needsIpv6() const {
        return (v4 && v4->ipv6 && !v4->unreachable) || (v6 && v6->ipv6 && !v6->unreachable);
    }
};

std::vector<ClassificationCase> classificationCases() {
    const auto asIs = [](ControllerPeer&) {};
    const auto reporting = [](std::string address) {
        return [address](ControllerPeer& p) { p.setReportedIpAddress(address); };
    };
    return {
        {"IPv4 seen as sent", Echo{asIs}, std::nullopt, {{"IPv4", "PUBLIC"}, {"IPv4_IP", "127.0.0.1"}}},
        {"IPv4 behind NAT", Echo{reporting("203.0.113.7")}, std::nullopt,
         {{"IPv4", "NAT"}, {"IPv4_IP", "203.0.113.7"}}},
        {"IPv6 seen as sent", std::nullopt, Echo{asIs, true}, {{"IPv6", "PUBLIC"}, {"IPv6_IP", "::1"}}},
        {"IPv6 in its long form", std::nullopt, Echo{reporting("0:0:0:0:0:0:0:1"), true},
         {{"IPv6", "PUBLIC"}, {"IPv6_IP", "0:0:0:0:0:0:0:1"}}},
        {"IPv6 behind NAT", std::nullopt, Echo{reporting("2001:db8::42"), true},
         {{"IPv6", "NAT"}, {"IPv6_IP", "2001:db8::42"}}},
        {"both families", Echo{reporting("203.0.113.7")}, Echo{asIs, true},
         {{"IPv4", "NAT"}, {"IPv4_IP", "203.0.113.7"}, {"IPv6", "PUBLIC"}, {"IPv6_IP", "::1"}}},
        {"an empty address", Echo{[](ControllerPeer& p) { p.setFault(Fault::NotFoundJson); }}, std::nullopt,
         {{"IPv4", "UNKNOWN"}}},
        {"an unreadable answer", Echo{[](ControllerPeer& p) { p.setFault(Fault::WrongTypes); }}, std::nullopt,
         {{"IPv4", "UNKNOWN"}}},
        {"no answer", Echo{[](ControllerPeer& p) { p.setFault(Fault::DropConnection); }}, std::nullopt,
         {{"IPv4", "UNKNOWN"}}},
        {"an unreachable echo", Echo{asIs, false, true}, Echo{asIs, true},
         {{"IPv4", "UNKNOWN"}, {"IPv6", "PUBLIC"}, {"IPv6_IP", "::1"}}},
        // Refused where ::1 is up, and no route at all where the machine has no IPv6.
        {"an unreachable IPv6 echo", Echo{asIs}, Echo{asIs, true, true},
         {{"IPv4", "PUBLIC"}, {"IPv4_IP", "127.0.0.1"}, {"IPv6", "UNKNOWN"}}},
        {"neither echo given", std::nullopt, std::nullopt, {}},
    };
}

// Runs the cases whose echoes do (`ipv6`) or do not listen on ::1.
void expectClassified(bool ipv6) {
    for (const auto& c : classificationCases()) {
        if (c.needsIpv6() != ipv6) {
            continue;
        }
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ControllerPeer>> peers;
        auto addressOf = [&](const std::optional<Echo>& echo) -> std::optional<std::string> {
            if (!echo) {
                return std::nullopt;
            }
            if (echo->unreachable) {
                return unreachableEcho(echo->ipv6);
            }
            peers.push_back(std::make_unique<ControllerPeer>(echo->ipv6 ? onIpv6() : ControllerPeer::Options{}));
            echo->setUp(*peers.back());
            return peers.back()->controllerUrl();
        };
        const auto v4 = addressOf(c.v4);
        const auto v6 = addressOf(c.v6);
        EXPECT_EQ(IpEchoService::requestAgentIp(v4, v6), c.expected);
        for (const auto& peer : peers) {
            EXPECT_EQ(peer->requestCount(), 1u);
        }
    }
}

}  // namespace

TEST(IpEchoTest, AgentAddressesAreClassifiedPerFamily) { expectClassified(false); }

TEST(IpEchoTest, AgentAddressesFromAnIpv6EchoAreClassified) {
    if (const auto& reason = tervane::testing::ipv6LoopbackUnavailable()) GTEST_SKIP() << *reason;
    expectClassified(true);
}

TEST(IpEchoTest, AsksIpv4FirstThenIpv6) {
    if (const auto& reason = tervane::testing::ipv6LoopbackUnavailable()) GTEST_SKIP() << *reason;
    std::mutex mutex;
    std::vector<std::string> order;
    ControllerPeer v4;
    ControllerPeer v6(onIpv6());
    v4.setObserver([&](const auto&, const auto&) {
        std::lock_guard lock(mutex);
        order.push_back("IPv4");
    });
    v6.setObserver([&](const auto&, const auto&) {
        std::lock_guard lock(mutex);
        order.push_back("IPv6");
    });
    IpEchoService::requestAgentIp(v4.controllerUrl(), v6.controllerUrl());
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"IPv4", "IPv6"}));
}

TEST(IpEchoTest, EchoOverTlsIsVerified) {
    const auto& certificates = TrustedTestCertificates::certificates();
    ControllerPeer::Options good;
    good.tls = certificates.server();
    ControllerPeer trusted(good);
    ControllerPeer::Options bad;
    bad.tls = certificates.wrongHost();
    ControllerPeer misnamed(bad);

    EXPECT_EQ(IpEchoService::getPublicIpAddress(trusted.controllerUrl()), "127.0.0.1");
    EXPECT_EQ(IpEchoService::requestAgentIp(misnamed.controllerUrl(), std::nullopt),
              (AddressMap{{"IPv4", "UNKNOWN"}}));
    EXPECT_EQ(misnamed.requestCount(), 0u);
}
