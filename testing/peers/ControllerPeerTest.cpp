// The peer itself, driven by a plain Poco client: what each resource answers,
// what it records, how each fault looks on the wire, and that it stops
// promptly.

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "peers/ControllerPeer.h"
#include "peers/TestCertificates.h"
#include "support/Ipv6Loopback.h"
#include "support/TimeFactor.h"

using namespace std::chrono_literals;
using tervane::testing::ControllerPeer;
using tervane::testing::TestCertificates;

namespace {

struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
    bool chunked = false;
    std::optional<long long> contentLength;
};

// One exchange; `absolute` sends the whole address as the request target, as
// the controller client does.
Reply exchange(const ControllerPeer& peer, const std::string& method, const std::string& path,
               const std::string& body = "", bool absolute = false, Poco::Net::Context::Ptr tls = nullptr) {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (tls) {
        session = std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", peer.port(), tls);
    } else {
        session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", peer.port());
    }
    session->setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(method, absolute ? peer.url(path) : path, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!body.empty()) {
        request.setContentType("application/json");
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    session->sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session->receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    reply.contentType = response.getContentType();
    reply.chunked = response.getChunkedTransferEncoding();
    if (response.hasContentLength()) {
        reply.contentLength = response.getContentLength64();
    }
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

nlohmann::json parsed(const Reply& reply) { return nlohmann::json::parse(reply.body); }

}  // namespace

TEST(ControllerPeerTest, EachResourceAnswersItsWireForm) {
    ControllerPeer::Options options;
    options.controlDocumentFile = ControllerPeer::fixture("control-cmd-tasks.json");
    ControllerPeer peer(options);

    const Reply registration = exchange(peer, "POST", "/api/v1/measurement-agents",
                                        R"({"data":{"deserialize_type":"x"},"request_info":{}})", true);
    ASSERT_EQ(registration.status, 200);
    const auto agent = parsed(registration);
    const std::string agentUuid = agent["data"]["agent_uuid"];
    EXPECT_EQ(agentUuid.size(), 36u);
    EXPECT_EQ(agent["data"]["settings"]["urls"]["collector_service"], peer.collectorUrl());
    EXPECT_EQ(peer.issuedAgentUuids(), std::vector<std::string>{agentUuid});

    const Reply document = exchange(peer, "POST", "/api/v1/measurements",
                                    R"({"agent":{"agent-id":")" + agentUuid + R"("}})", true);
    ASSERT_EQ(document.status, 200);
    EXPECT_EQ(document.body.find("{{"), std::string::npos) << document.body;
    const auto control = parsed(document);
    EXPECT_EQ(control["agent"]["agent-id"], agentUuid);
    EXPECT_EQ(control["tasks"][0]["name"], "QOS");
    EXPECT_EQ(control["tasks"][1]["name"], "PROGRAM_ECHO");
    EXPECT_EQ(control["tasks"][1]["option"][0]["value"], peer.url("/program/output"));
    EXPECT_EQ(control["schedules"][0]["action"][0]["option"][0]["value"], peer.collectorUrl());
    EXPECT_TRUE(control.contains("additional-request-info"));

    const auto echo = parsed(exchange(peer, "GET", "/ip"));
    EXPECT_EQ(echo["data"]["ip_address"], "127.0.0.1");
    EXPECT_EQ(echo["data"]["ip_version"], "IPv4");

    const auto stored = parsed(exchange(peer, "POST", "/collector", R"({"result":[]})"));
    const auto last = peer.lastCollectorAnswer();
    EXPECT_EQ(stored["data"]["uuid"], last.at("uuid"));
    EXPECT_EQ(stored["data"]["open_data_uuid"], last.at("open_data_uuid"));
    EXPECT_EQ(stored["data"]["certified_measurement_uuid"], last.at("certified_measurement_uuid"));
    const auto again = parsed(exchange(peer, "POST", "/collector", "{}"));
    EXPECT_NE(again["data"]["uuid"], stored["data"]["uuid"]) << "fresh identifiers for every report";

    const Reply other = exchange(peer, "GET", "/api/v1/unknown");
    EXPECT_EQ(other.status, 404);
    EXPECT_TRUE(parsed(other).contains("errors"));
}

TEST(ControllerPeerTest, RecordsEveryRequestAsSent) {
    ControllerPeer peer;
    std::thread client([&] { exchange(peer, "POST", "/api/v1/measurements", R"({"agent":{}})", true); });
    ASSERT_TRUE(peer.waitForRequests(1, 5s));
    client.join();
    EXPECT_FALSE(peer.waitForRequests(2, 50ms));

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, peer.url("/api/v1/measurements"));
    EXPECT_EQ(request.path(), "/api/v1/measurements");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.body, R"({"agent":{}})");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("Content-Length"), "12");
    EXPECT_EQ(request.clientAddress, "127.0.0.1");
    EXPECT_EQ(request.resource, ControllerPeer::Resource::ControlDocument);

    peer.clearRequests();
    EXPECT_EQ(peer.requestCount(), 0u);
}

TEST(ControllerPeerTest, ClassifiesResourcesByMethodAndPath) {
    struct Case {
        const char* method;
        const char* path;
        ControllerPeer::Resource expected;
    };
    const Case cases[] = {
        {"POST", "/api/v1/measurement-agents", ControllerPeer::Resource::Registration},
        {"POST", "/api/v2/measurement-agents/", ControllerPeer::Resource::Registration},
        {"POST", "/measurement-agents", ControllerPeer::Resource::Registration},
        {"GET", "/api/v1/measurement-agents", ControllerPeer::Resource::Other},
        {"POST", "/api/v1/measurements", ControllerPeer::Resource::ControlDocument},
        {"GET", "/api/v1/measurement-agents/x/measurements", ControllerPeer::Resource::History},
        {"DELETE", "/measurement-agents/x/measurements/", ControllerPeer::Resource::History},
        {"GET", "/api/v1/measurement-agents/x/measurements/m/details", ControllerPeer::Resource::History},
        {"DELETE", "/api/v1/measurement-agents/x/measurements/m/details", ControllerPeer::Resource::Other},
        {"POST", "/api/v1/measurement-agents/x/measurements", ControllerPeer::Resource::Other},
        {"GET", "/api/v1/measurement-agents//measurements", ControllerPeer::Resource::Other},
        {"GET", "/api/v1/tiles/info", ControllerPeer::Resource::Map},
        {"POST", "/tiles/markers", ControllerPeer::Resource::Map},
        {"GET", "/tiles/markers", ControllerPeer::Resource::Other},
        {"POST", "/api/v1/measurement-agents/x/measurement-count", ControllerPeer::Resource::MeasurementCount},
        {"GET", "/api/v1/news", ControllerPeer::Resource::News},
        {"GET", "/api/v1/news/1", ControllerPeer::Resource::Other},
        {"GET", "/api/v1/measurement-agents/x/certified-measurement-settings",
         ControllerPeer::Resource::CertifiedMeasurement},
        {"PUT", "/api/v1/measurement-agents/x/certified-measurement", ControllerPeer::Resource::CertifiedMeasurement},
        {"POST", "/api/v1/measurement-agents/x/certified-measurement/measurements",
         ControllerPeer::Resource::CertifiedMeasurement},
        {"GET", "/api/v1/measurement-agents/x/past-certified-measurements",
         ControllerPeer::Resource::CertifiedMeasurement},
        {"PATCH", "/api/v1/measurement-agents/x/certified-measurement", ControllerPeer::Resource::Other},
        {"GET", "/ip", ControllerPeer::Resource::IpEcho},
        {"GET", "/api/v1/ip", ControllerPeer::Resource::IpEcho},
        {"POST", "/ip", ControllerPeer::Resource::Other},
        {"POST", "/collector", ControllerPeer::Resource::Collector},
        {"GET", "/collector", ControllerPeer::Resource::Other},
        {"POST", "/api/vx/measurements", ControllerPeer::Resource::Other},
        {"POST", "/api/v/measurements", ControllerPeer::Resource::Other},
        {"GET", "/zip", ControllerPeer::Resource::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(ControllerPeer::classify(c.method, c.path), c.expected);
    }
}

TEST(ControllerPeerTest, FacadeResourcesAnswerFromTheirFixtures) {
    ControllerPeer peer;
    const std::string agent = "/api/v1/measurement-agents/0b5a6f5e-1111-4222-8333-444455556666";
    struct Case {
        const char* method;
        std::string path;
        int status;
        const char* pointer;  // into the answer, checked when set
        nlohmann::json expected;
    };
    const Case cases[] = {
        {"GET", agent + "/measurements?page=0&size=20", 200, "/data/content/0/agent_uuid",
         "0b5a6f5e-1111-4222-8333-444455556666"},
        {"GET", agent + "/measurements/5f0c2a4e-8d1b-4c3a-9e7f-1a2b3c4d5e01/details", 200, "/data/uuid",
         "5f0c2a4e-8d1b-4c3a-9e7f-1a2b3c4d5e01"},
        {"GET", agent + "/measurements/5f0c2a4e-8d1b-4c3a-9e7f-1a2b3c4d5e01", 200, "/data/speed/rtt_ms", 12.5},
        {"DELETE", agent + "/measurements/5f0c2a4e-8d1b-4c3a-9e7f-1a2b3c4d5e01", 200, "/data/disassociated", true},
        {"DELETE", agent + "/measurements", 204, nullptr, nullptr},
        {"GET", "/api/v1/tiles/info", 200, "/data/map_types/1/id", "wifi"},
        {"POST", "/api/v1/tiles/markers", 200, "/data/measurements/0/network_type", "LAN"},
        {"POST", agent + "/measurement-count", 200, "/data/counts/1/count", 2},
        {"GET", "/api/v1/news?lang=de", 200, "/data/content/1/text", "Die Anwendung ist verfügbar."},
        {"GET", agent + "/certified-measurement-settings", 200, "/data/required_measurements", 10},
        {"GET", agent + "/certified-measurement", 404, "/errors/0/message", "no open certified measurement"},
        // A value in the path that is no UUID comes back escaped, never as JSON of its own.
        {"GET", "/measurement-agents/a\"b/measurements", 200, "/data/content/0/agent_uuid", "a\"b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Reply reply = exchange(peer, c.method, c.path, c.method == std::string("POST") ? "{}" : "");
        EXPECT_EQ(reply.status, c.status);
        if (c.pointer == nullptr) {
            EXPECT_EQ(reply.body, "");
            continue;
        }
        ASSERT_TRUE(nlohmann::json::accept(reply.body)) << reply.body;
        EXPECT_EQ(parsed(reply).value(nlohmann::json::json_pointer(c.pointer), nlohmann::json()), c.expected);
    }
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].resource, ControllerPeer::Resource::History);
    EXPECT_EQ(requests[0].query(), "page=0&size=20");
}

TEST(ControllerPeerTest, KeepsEachAgentsCertifiedMeasurement) {
    ControllerPeer peer;
    const std::string base = "/api/v1/measurement-agents/A";
    struct Step {
        const char* method;
        const char* suffix;
        int status;
        const char* state;  // "state" of the answer, when it describes the certified measurement
    };
    const Step steps[] = {
        {"POST", "/certified-measurement", 201, "OPEN"},
        {"POST", "/certified-measurement", 409, nullptr},
        {"GET", "/certified-measurement", 200, "OPEN"},
        {"POST", "/certified-measurement/measurements", 200, nullptr},
        {"PUT", "/certified-measurement?send_complaint_to_provider=true", 200, "COMPLETED"},
        {"PUT", "/certified-measurement", 404, nullptr},
        {"POST", "/certified-measurement", 201, "OPEN"},
        {"DELETE", "/certified-measurement", 200, "ABORTED"},
        {"DELETE", "/certified-measurement", 404, nullptr},
        {"GET", "/past-certified-measurements?page=0&size=5", 200, nullptr},
    };
    Reply last;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.method) + " " + step.suffix);
        last = exchange(peer, step.method, base + step.suffix, step.method == std::string("POST") ? "{}" : "");
        EXPECT_EQ(last.status, step.status) << last.body;
        if (step.state != nullptr) {
            EXPECT_EQ(parsed(last)["data"]["state"], step.state);
        }
    }
    const auto kept = peer.certifiedMeasurements("A");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].state, "COMPLETED");
    EXPECT_EQ(kept[0].measurementCount, 1);
    EXPECT_TRUE(kept[0].complaintSent);
    EXPECT_EQ(kept[1].state, "ABORTED");
    const auto past = parsed(last)["data"];
    EXPECT_EQ(past["total_elements"], 2);
    EXPECT_EQ(past["content"][0]["uuid"], kept[0].uuid);
    EXPECT_EQ(past["content"][1]["state"], "ABORTED");
    EXPECT_EQ(past["page"], "0");
    EXPECT_TRUE(peer.certifiedMeasurements("B").empty()) << "another agent has none";
}

TEST(ControllerPeerTest, FacadeResourcesTakeFaultsOfTheirOwn) {
    ControllerPeer peer;
    const std::pair<ControllerPeer::Resource, std::pair<const char*, const char*>> resources[] = {
        {ControllerPeer::Resource::History, {"GET", "/measurement-agents/A/measurements"}},
        {ControllerPeer::Resource::Map, {"GET", "/tiles/info"}},
        {ControllerPeer::Resource::MeasurementCount, {"POST", "/measurement-agents/A/measurement-count"}},
        {ControllerPeer::Resource::News, {"GET", "/news"}},
        {ControllerPeer::Resource::CertifiedMeasurement, {"GET", "/measurement-agents/A/certified-measurement-settings"}},
    };
    for (const auto& [resource, request] : resources) {
        SCOPED_TRACE(ControllerPeer::resourceName(resource));
        EXPECT_EQ(ControllerPeer::resourceFromName(ControllerPeer::resourceName(resource)), resource);
        peer.setFault(resource, ControllerPeer::Fault::WrongTypes);
        const Reply wrong = exchange(peer, request.first, request.second);
        EXPECT_EQ(wrong.status, 200);
        EXPECT_TRUE(parsed(wrong)["data"].is_object()) << wrong.body;
        peer.setFault(resource, ControllerPeer::Fault::ServerErrorHtml);
        EXPECT_EQ(exchange(peer, request.first, request.second).status, 500);
        EXPECT_EQ(exchange(peer, "GET", "/ip").status, 200) << "the other resources keep their answers";
    }
}

TEST(ControllerPeerTest, FaultsLookAsNamedOnTheWire) {
    ControllerPeer peer;
    peer.setSlowDelay(100ms);
    struct Case {
        ControllerPeer::Fault fault;
        int status;               // 0: no answer at all
        const char* contentType;  // checked when set
        bool bodyIsJson;
    };
    const Case cases[] = {
        {ControllerPeer::Fault::ServerErrorHtml, 500, "text/html; charset=utf-8", false},
        {ControllerPeer::Fault::MalformedJson, 200, "application/json", false},
        {ControllerPeer::Fault::WrongTypes, 200, "application/json", true},
        {ControllerPeer::Fault::JsonArray, 200, "application/json", true},
        {ControllerPeer::Fault::NotFoundJson, 404, "application/json", true},
        {ControllerPeer::Fault::Slow, 200, "application/json", true},
        {ControllerPeer::Fault::Truncated, 200, "application/json", false},
        {ControllerPeer::Fault::StallBody, 200, "application/json", true},
        {ControllerPeer::Fault::DropConnection, 0, nullptr, false},
        {ControllerPeer::Fault::Reset, 0, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ControllerPeer::faultName(c.fault));
        peer.setFault(ControllerPeer::Resource::IpEcho, c.fault);
        if (c.status == 0) {
            EXPECT_THROW(exchange(peer, "GET", "/ip"), Poco::Exception);
            continue;
        }
        const Reply reply = exchange(peer, "GET", "/ip");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.contentType, c.contentType);
        EXPECT_EQ(nlohmann::json::accept(reply.body), c.bodyIsJson) << reply.body;
    }
    // A resource's own fault wins over the global one; other resources keep theirs.
    peer.clearFaults();
    peer.setFault(ControllerPeer::Fault::NotFoundJson);
    peer.setFault(ControllerPeer::Resource::IpEcho, ControllerPeer::Fault::None);
    EXPECT_EQ(exchange(peer, "GET", "/ip").status, 200);
    EXPECT_EQ(exchange(peer, "POST", "/collector", "{}").status, 404);
}

TEST(ControllerPeerTest, HugeBodiesComeChunkedOrWithTheirLength) {
    ControllerPeer::Options options;
    options.hugeBodyBytes = 1u << 20;
    ControllerPeer peer(options);

    peer.setFault(ControllerPeer::Fault::HugeBody);
    const Reply chunked = exchange(peer, "GET", "/ip");
    EXPECT_TRUE(chunked.chunked);
    EXPECT_FALSE(chunked.contentLength);
    EXPECT_EQ(chunked.body.size(), 1u << 20);
    EXPECT_TRUE(nlohmann::json::accept(chunked.body)) << "only its size is wrong with it";

    peer.setFault(ControllerPeer::Fault::HugeLength);
    const Reply announced = exchange(peer, "GET", "/ip");
    EXPECT_EQ(announced.contentLength, 1 << 20);
    EXPECT_EQ(announced.body.size(), 1u << 20);
}

TEST(ControllerPeerTest, RegistrationConfirmsAKnownAgentUnlessToldNotTo) {
    ControllerPeer peer;
    const std::string known = R"({"data":{},"request_info":{"agent_uuid":"0b5a6f5e-1111-4222-8333-444455556666"}})";
    EXPECT_EQ(parsed(exchange(peer, "POST", "/api/v1/measurement-agents", known))["data"]["agent_uuid"],
              "0b5a6f5e-1111-4222-8333-444455556666");
    const std::string empty = R"({"data":{},"request_info":{"agent_uuid":""}})";
    EXPECT_NE(parsed(exchange(peer, "POST", "/api/v1/measurement-agents", empty))["data"]["agent_uuid"], "");

    peer.setConfirmKnownAgents(false);
    EXPECT_NE(parsed(exchange(peer, "POST", "/api/v1/measurement-agents", known))["data"]["agent_uuid"],
              "0b5a6f5e-1111-4222-8333-444455556666");
}

TEST(ControllerPeerTest, CannedAnswersAndReportedAddressReplaceTheDefaults) {
    ControllerPeer peer;
    peer.setAnswer("GET", "/api/v1/news", 200, R"({"data":[]})");
    peer.setReportedIpAddress("2001:db8::7");
    EXPECT_EQ(exchange(peer, "GET", "/api/v1/news?lang=de").body, R"({"data":[]})");
    const auto echo = parsed(exchange(peer, "GET", "/ip"));
    EXPECT_EQ(echo["data"]["ip_address"], "2001:db8::7");
    EXPECT_EQ(echo["data"]["ip_version"], "IPv6");
}

TEST(ControllerPeerTest, ServesIpv6Loopback) {
    if (const auto& reason = tervane::testing::ipv6LoopbackUnavailable()) GTEST_SKIP() << *reason;
    ControllerPeer::Options options;
    options.listenAddress = "::1";
    ControllerPeer peer(options);
    EXPECT_EQ(peer.baseUrl(), "http://[::1]:" + std::to_string(peer.port()));
    Poco::Net::HTTPClientSession session("::1", peer.port());
    Poco::Net::HTTPRequest request("GET", "/ip", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    const auto echo = nlohmann::json::parse(body);
    EXPECT_EQ(echo["data"]["ip_address"], "::1");
    EXPECT_EQ(echo["data"]["ip_version"], "IPv6");
}

TEST(ControllerPeerTest, RefusesToListenBeyondLoopback) {
    for (const char* address : {"0.0.0.0", "::", "192.0.2.1", "not-an-address"}) {
        SCOPED_TRACE(address);
        ControllerPeer::Options options;
        options.listenAddress = address;
        EXPECT_THROW(ControllerPeer{options}, std::invalid_argument);
    }
}

TEST(ControllerPeerTest, StopCutsASlowAnswerShort) {
    ControllerPeer peer;
    peer.setSlowDelay(30s);
    peer.setFault(ControllerPeer::Fault::Slow);
    auto client = std::async(std::launch::async, [&] { return exchange(peer, "GET", "/ip"); });
    ASSERT_TRUE(peer.waitForRequests(1, 5s));

    const auto before = std::chrono::steady_clock::now();
    peer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, tervane::testing::scaled(10s, 20s))
        << "stop() waited for the slow answer";
    EXPECT_THROW(client.get(), Poco::Exception) << "a stopped slow answer is no answer";
    peer.stop();  // a second stop is harmless
}

TEST(ControllerPeerTest, ServesTlsWithTheTestCertificates) {
    TestCertificates certificates;
    ControllerPeer::Options options;
    options.tls = certificates.server();
    ControllerPeer peer(options);
    EXPECT_EQ(peer.baseUrl().rfind("https://127.0.0.1:", 0), 0u);

    Poco::Net::Context::Params params;
    params.caLocation = certificates.caFile();
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    Poco::Net::Context::Ptr trusting = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    const auto echo = parsed(exchange(peer, "GET", "/ip", "", false, trusting));
    EXPECT_EQ(echo["data"]["ip_address"], "127.0.0.1");

    params.caLocation = certificates.unrelatedCaFile();
    Poco::Net::Context::Ptr distrusting = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    EXPECT_THROW(exchange(peer, "GET", "/ip", "", false, distrusting), Poco::Exception);
}

TEST(ControllerPeerTest, CertificatesLeaveNothingBehind) {
    std::filesystem::path directory;
    {
        TestCertificates certificates;
        directory = certificates.directory();
        for (const auto& file : {certificates.caFile(), certificates.server().certificateFile,
                                 certificates.server().privateKeyFile, certificates.wrongHost().certificateFile,
                                 certificates.unknownCa().certificateFile}) {
            EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(directory));
}

// The SPEED tasks of a served document name the measurement server the peer
// was told of and carry a fresh access token in each answer: signed with the
// server's key when the peer has it (added where the task has none), else with
// an empty key in place of {{SPEED_TOKEN}}. A text that is no document is
// served as it is.
TEST(ControllerPeerTest, ServesTheSpeedServerAndAFreshTokenInEveryAnswer) {
    const std::regex tokenForm("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_[0-9]{10}_[A-Za-z0-9+/]{86}==");
    const auto speedOptions = [](const nlohmann::json& document) {
        std::map<std::string, std::string> values;
        for (const auto& task : document.at("tasks")) {
            if (task.at("name") != "SPEED") continue;
            for (const auto& option : task.at("option")) values[option.at("name")] = option.at("value");
        }
        return values;
    };
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "with the server's key" : "without a key");
        ControllerPeer::Options options;
        options.controlDocumentFile = ControllerPeer::fixture("controller-peer-speed.json");
        options.speedServerPort = 4321;
        options.speedServerUdpPort = 4322;
        if (withKey) options.speedSecret = "the-servers-key";
        ControllerPeer peer(options);
        const Reply first = exchange(peer, "POST", "/api/v1/measurements", R"({"agent":{}})");
        ASSERT_EQ(first.status, 200);
        EXPECT_EQ(first.body.find("{{"), std::string::npos) << first.body;
        const auto values = speedOptions(parsed(first));
        EXPECT_EQ(values.at("server_addr"), "127.0.0.1");
        EXPECT_EQ(values.at("server_port"), "4321");
        EXPECT_EQ(values.at("server_port_udp"), "4322");
        EXPECT_TRUE(std::regex_match(values.at("auth_token"), tokenForm)) << values.at("auth_token");
        const auto again = speedOptions(parsed(exchange(peer, "POST", "/api/v1/measurements", R"({"agent":{}})")));
        EXPECT_NE(again.at("auth_token"), values.at("auth_token")) << "a fresh token for every answer";

        // A SPEED task without a token gets one only when the peer has the key.
        peer.setControlDocumentText(R"({"tasks":[{"name":"SPEED","option":[{"name":"server_addr","value":"h"}]},)"
                                    R"({"name":"QOS","option":[]}]})");
        const auto added = speedOptions(parsed(exchange(peer, "POST", "/api/v1/measurements", "{}")));
        EXPECT_EQ(added.count("auth_token"), withKey ? 1U : 0U);
        if (withKey) EXPECT_TRUE(std::regex_match(added.at("auth_token"), tokenForm)) << added.at("auth_token");

        peer.setControlDocumentText("not a document {{SPEED_SERVER_PORT}}");
        EXPECT_EQ(exchange(peer, "POST", "/api/v1/measurements", "{}").body, "not a document 4321");
    }
}
