// The IP echo against the controller peer over real loopback sockets: the
// public address of the report, and the agent's addresses classified as
// public, behind NAT or unknown.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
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

using tervane::measurement_library::IpEchoService;
using tervane::testing::ControllerPeer;
using tervane::testing::TrustedTestCertificates;
using Fault = ControllerPeer::Fault;
using AddressMap = std::map<std::string, std::string>;

namespace {

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

std::string unreachableEcho() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const auto port = socket.address().port();
    socket.close();
    return "http://127.0.0.1:" + std::to_string(port);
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

TEST(IpEchoTest, AgentAddressesAreClassifiedPerFamily) {
    struct Echo {
        std::function<void(ControllerPeer&)> setUp;
        bool ipv6 = false;
        bool unreachable = false;
    };
    struct Case {
        const char* name;
        std::optional<Echo> v4;
        std::optional<Echo> v6;
        AddressMap expected;
    };
    const auto asIs = [](ControllerPeer&) {};
    const auto reporting = [](std::string address) {
        return [address](ControllerPeer& p) { p.setReportedIpAddress(address); };
    };
    const Case cases[] = {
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
        {"neither echo given", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ControllerPeer>> peers;
        auto addressOf = [&](const std::optional<Echo>& echo) -> std::optional<std::string> {
            if (!echo) {
                return std::nullopt;
            }
            if (echo->unreachable) {
                return unreachableEcho();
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

TEST(IpEchoTest, AsksIpv4FirstThenIpv6) {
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
