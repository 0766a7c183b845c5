// The request service over real loopback sockets, against the controller
// peer: what goes out on the wire, what comes back, and how every failure
// ends (logged, no value, one request, never a retry).

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "dto/ApiRequest.h"
#include "dto/ApiResponse.h"
#include "dto/BasicRequest.h"
#include "dto/IpResponse.h"
#include "json/EnvelopeJson.h"
#include "json/IpResponseJson.h"
#include "peers/ControllerPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "service/RequestService.h"
#include "service/RequestServiceJson.h"
#include "support/FreePort.h"
#include "support/Ipv6Loopback.h"
#include "support/RecordingChannel.h"
#include "support/TimeFactor.h"

using namespace std::chrono_literals;
using tervane::measurement_library::ApiRequest;
using tervane::measurement_library::ApiResponse;
using tervane::measurement_library::BasicRequest;
using tervane::measurement_library::IpResponse;
using tervane::measurement_library::NoRequestBody;
using tervane::measurement_library::RequestService;
using tervane::testing::ControllerPeer;
using tervane::testing::ScopedLogCapture;
using tervane::testing::TestCertificates;
using tervane::testing::TlsIdentity;
using tervane::testing::TrustedTestCertificates;
using Fault = ControllerPeer::Fault;
using Query = std::optional<std::map<std::string, std::string>>;
using EchoAnswer = std::unique_ptr<ApiResponse<IpResponse>>;

namespace {

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

constexpr unsigned long timeoutMs = 5000;

RequestService& service() { return RequestService::get(); }

// A port on which nothing listens, claimed so that no other test starts a server there.
std::uint16_t closedPort() { return tervane::testing::freeLoopbackPortBelowEphemeralRange(); }

std::size_t countStartingWith(const ScopedLogCapture& log, Poco::Message::Priority priority,
                              const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& message : log->messages()) {
        if (message.getPriority() == priority && message.getText().rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    return count;
}

// No second request shows up after the first: nothing is retried.
void expectExactlyOneRequest(const ControllerPeer& peer) {
    EXPECT_TRUE(peer.waitForRequests(1, 2s));
    EXPECT_FALSE(peer.waitForRequests(2, 300ms)) << "the request was sent again";
}

}  // namespace

TEST(RequestServiceTest, MethodsAndBodiesGoOutAsGiven) {
    struct Case {
        const char* method;
        std::string body;
    };
    const Case cases[] = {
        {"GET", ""},
        {"POST", R"({"a":1})"},
        {"PUT", R"({"name":"Grüße"})"},
        {"DELETE", ""},
        {"POST", ""},
    };
    ControllerPeer peer;
    const std::string path = "/api/v1/measurement-agents/a1/things";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " with body '" + c.body + "'");
        peer.clearRequests();
        peer.setAnswer(c.method, path, 200, R"({"data":{"seen":true}})");

        const auto answer = service().performStringRequest(peer.url(path), c.method, c.body, std::nullopt, timeoutMs);
        ASSERT_TRUE(answer);
        EXPECT_EQ(std::get<0>(*answer), 200);
        EXPECT_EQ(std::get<1>(*answer), R"({"data":{"seen":true}})");

        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& request = requests[0];
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, path) << "path and query only, not the absolute address";
        EXPECT_EQ(request.version, "HTTP/1.1");
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
        if (c.body.empty()) {
            EXPECT_FALSE(request.header("Content-Type"));
            EXPECT_FALSE(request.header("Content-Length"));
        } else {
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(request.header("Content-Length"), std::to_string(c.body.size())) << "bytes, not characters";
        }
    }
}

TEST(RequestServiceTest, QueryParametersFollowTheAddressesQueryInKeyOrder) {
    struct Case {
        const char* name;
        std::string path;
        Query query;
        std::string expectedTarget;
    };
    const Case cases[] = {
        {"no parameters", "/list", std::nullopt, "/list"},
        {"an empty map", "/list", std::map<std::string, std::string>{}, "/list"},
        {"key order, not insertion order", "/list",
         std::map<std::string, std::string>{{"size", "10"}, {"page", "2"}, {"lang", "de"}},
         "/list?lang=de&page=2&size=10"},
        {"after an existing query", "/list?lang=en&x=1", std::map<std::string, std::string>{{"page", "0"}},
         "/list?lang=en&x=1&page=0"},
        {"percent-encoded", "/news",
         std::map<std::string, std::string>{{"datetime", "2024-05-01T10:00:00+02:00"}, {"q", "a b&c=d/é"}},
         "/news?datetime=2024-05-01T10%3A00%3A00%2B02%3A00&q=a%20b%26c%3Dd%2F%C3%A9"},
        {"an encoded path stays encoded", "/n%C3%A4me", std::nullopt, "/n%C3%A4me"},
    };
    ControllerPeer peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearRequests();
        ASSERT_TRUE(service().performStringRequest(peer.url(c.path), "GET", "", c.query, timeoutMs));
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.expectedTarget);
    }
}

TEST(RequestServiceTest, PathParametersReplaceTheFirstPlaceholderOnly) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> agent;
        std::optional<std::string> measurement;
        std::string expected;
    };
    const std::string base = "http://127.0.0.1:1/api/v1/measurement-agents/";
    const Case cases[] = {
        {"both", base + "{agentUuid}/measurements/{measurementUuid}", "A", "M", base + "A/measurements/M"},
        {"agent only", base + "{agentUuid}/measurements/{measurementUuid}", "A", std::nullopt,
         base + "A/measurements/{measurementUuid}"},
        {"measurement only", base + "{agentUuid}/measurements/{measurementUuid}", std::nullopt, "M",
         base + "{agentUuid}/measurements/M"},
        {"twice", base + "{agentUuid}/x/{agentUuid}", "A", std::nullopt, base + "A/x/{agentUuid}"},
        {"no placeholder", base + "list", "A", "M", base + "list"},
        {"an empty identifier", base + "{agentUuid}/measurements", "", std::nullopt, base + "/measurements"},
        {"a value holding a placeholder", base + "{agentUuid}/{measurementUuid}", "{measurementUuid}", "M",
         base + "M/{measurementUuid}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service().placePathParametersInUrl(c.url, c.agent, c.measurement), c.expected);
    }

    ControllerPeer peer;
    const std::string placed = service().placePathParametersInUrl(
        peer.url("/api/v1/measurement-agents/{agentUuid}/measurements/{measurementUuid}"), "agent-1", "m-2");
    ASSERT_TRUE(service().performStringRequest(placed, "DELETE", "", std::nullopt, timeoutMs));
    ASSERT_EQ(peer.requestCount(), 1u);
    EXPECT_EQ(peer.requests()[0].target, "/api/v1/measurement-agents/agent-1/measurements/m-2");
}

TEST(RequestServiceTest, AnswersOfAnyStatusAreReturnedUnchangedAndOnce) {
    struct Case {
        const char* name;
        std::function<void(ControllerPeer&)> setUp;
        int status;
        std::string bodyStart;
    };
    const Case cases[] = {
        {"500 with an HTML page", [](ControllerPeer& p) { p.setFault(Fault::ServerErrorHtml); }, 500, "<!DOCTYPE html>"},
        {"404 with JSON", [](ControllerPeer& p) { p.setFault(Fault::NotFoundJson); }, 404, R"({"errors":)"},
        {"201 canned", [](ControllerPeer& p) { p.setAnswer("GET", "/ip", 201, "created", "text/plain"); }, 201,
         "created"},
        {"503 with an empty body", [](ControllerPeer& p) { p.setAnswer("GET", "/ip", 503, ""); }, 503, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer peer;
        c.setUp(peer);
        const auto answer = service().performStringRequest(peer.url("/ip"), "GET", "", std::nullopt, timeoutMs);
        ASSERT_TRUE(answer) << "a status outside 2xx is an answer, not a failure";
        EXPECT_EQ(std::get<0>(*answer), c.status);
        EXPECT_EQ(std::get<1>(*answer).rfind(c.bodyStart, 0), 0u) << std::get<1>(*answer);
        expectExactlyOneRequest(peer);
    }
}

TEST(RequestServiceTest, FailuresGiveNoValueAreLoggedAndAreNotRetried) {
    struct Case {
        const char* name;
        Fault fault;                    // with a peer; ignored when url is set
        std::string url;                // set: this address instead of the peer
        unsigned long timeout;
        std::string logPrefix;
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/ip";
    const Case cases[] = {
        {"dropped connection", Fault::DropConnection, "", timeoutMs, "Poco exception during request: "},
        {"slow answer past the time-out", Fault::Slow, "", 300, "Poco exception during request: Timeout"},
        {"answer cut short of its length", Fault::Truncated, "", timeoutMs,
         "Poco exception during request: I/O error: answer ended after"},
        {"answer stalled in the middle of its body", Fault::StallBody, "", 300,
         "Poco exception during request: Timeout"},
        {"chunked body above the limit", Fault::HugeBody, "", 20000,
         "Poco exception during request: Data error: answer body exceeds the limit"},
        {"announced body above the limit", Fault::HugeLength, "", timeoutMs,
         "Poco exception during request: Data error: answer body of"},
        {"connection refused", Fault::None, refused, timeoutMs, "Poco exception during request: Connection refused"},
        {"unknown scheme", Fault::None, "ftp://127.0.0.1/ip", timeoutMs, "Refused to send to "},
        {"malformed address", Fault::None, "http://[::1/ip", timeoutMs, "Refused to send to "},
        {"no address at all", Fault::None, "", timeoutMs, "Refused to send to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer::Options options;
        options.slowDelay = 5s;
        options.hugeBodyBytes = RequestService::maxResponseBodyBytes + (1u << 20);
        ControllerPeer peer(options);
        peer.setFault(c.fault);
        const bool toPeer = c.url.empty() && c.fault != Fault::None;
        const std::string url = toPeer ? peer.url("/ip") : c.url;

        ScopedLogCapture log("RequestService", Poco::Message::PRIO_INFORMATION);
        const auto answer = service().performStringRequest(url, "GET", "", std::nullopt, c.timeout);
        EXPECT_FALSE(answer);
        EXPECT_EQ(countStartingWith(log, Poco::Message::PRIO_ERROR, c.logPrefix), 1u)
            << ::testing::PrintToString(log.texts());
        if (toPeer) {
            expectExactlyOneRequest(peer);
        } else {
            EXPECT_EQ(peer.requestCount(), 0u);
        }
    }
}

TEST(RequestServiceTest, TimeOutEndsTheWaitForASlowAnswer) {
    ControllerPeer::Options options;
    options.slowDelay = 5s;
    ControllerPeer peer(options);
    peer.setFault(Fault::Slow);

    const auto start = std::chrono::steady_clock::now();
    const auto answer = service().performStringRequest(peer.url("/ip"), "GET", "", std::nullopt, 250);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(answer);
    // Well below the peer's delay: the time-out, not the answer, ended the wait.
    EXPECT_LT(waited, tervane::testing::scaled(4s, 4500ms));
    EXPECT_GE(waited, 200ms);
}

TEST(RequestServiceTest, NetworkErrorWhileSendingGivesNoValue) {
    ControllerPeer peer;
    peer.setFault(Fault::Reset);  // reset as soon as the headers are in
    // Far more than the socket buffers hold, so the write meets the reset.
    const std::string body = "{\"filler\":\"" + std::string(std::size_t{24} << 20, 'x') + "\"}";

    ScopedLogCapture log("RequestService", Poco::Message::PRIO_INFORMATION);
    EXPECT_FALSE(service().performStringRequest(peer.url("/api/v1/upload"), "POST", body, std::nullopt, timeoutMs));
    EXPECT_EQ(countStartingWith(log, Poco::Message::PRIO_ERROR, "Non-fatal Poco exception during request: "), 1u)
        << ::testing::PrintToString(log.texts());
    expectExactlyOneRequest(peer);
}

TEST(RequestServiceTest, TypedAnswersAreReadOrGiveNoValue) {
    struct Case {
        const char* name;
        std::function<void(ControllerPeer&)> setUp;
        bool answered;
        int status;
        std::string address;
    };
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const Case cases[] = {
        {"the echo's answer", [](ControllerPeer&) {}, true, 200, "127.0.0.1"},
        {"an error status with data", [](ControllerPeer& p) {
             p.setAnswer("GET", "/ip", 404, R"({"data":{"ip_address":"198.51.100.1"},"errors":["x"]})");
         }, true, 404, "198.51.100.1"},
        {"an object without data", [](ControllerPeer& p) { p.setFault(Fault::NotFoundJson); }, true, 404, ""},
        {"comments and a trailing comma", [](ControllerPeer& p) {
             p.setAnswer("GET", "/ip", 200, "{\"data\":{\"ip_address\":\"192.0.2.1\",}, // echo\n}");
         }, true, 200, "192.0.2.1"},
        {"malformed JSON", [](ControllerPeer& p) { p.setFault(Fault::MalformedJson); }, false, 0, ""},
        {"members of the wrong kind", [](ControllerPeer& p) { p.setFault(Fault::WrongTypes); }, false, 0, ""},
        {"an array", [](ControllerPeer& p) { p.setFault(Fault::JsonArray); }, false, 0, ""},
        {"an HTML page", [](ControllerPeer& p) { p.setFault(Fault::ServerErrorHtml); }, false, 0, ""},
        {"data that is no object", [](ControllerPeer& p) { p.setAnswer("GET", "/ip", 200, R"({"data":"x"})"); },
         false, 0, ""},
        {"an empty body", [](ControllerPeer& p) { p.setAnswer("GET", "/ip", 200, ""); }, false, 0, ""},
        {"nesting deeper than the parser takes", [deep](ControllerPeer& p) { p.setAnswer("GET", "/ip", 200, deep); },
         false, 0, ""},
        {"a huge body", [](ControllerPeer& p) { p.setFault(Fault::HugeBody); }, false, 0, ""},
        {"no answer", [](ControllerPeer& p) { p.setFault(Fault::DropConnection); }, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer::Options options;
        options.hugeBodyBytes = RequestService::maxResponseBodyBytes + (1u << 20);
        ControllerPeer peer(options);
        c.setUp(peer);
        ScopedLogCapture log("RequestService", Poco::Message::PRIO_INFORMATION);
        const auto answer = service().performRequest<NoRequestBody, EchoAnswer>(peer.url("/ip"), "GET",
                                                                                NoRequestBody{}, std::nullopt, 20000);
        ASSERT_EQ(answer.has_value(), c.answered);
        if (c.answered) {
            EXPECT_EQ(std::get<0>(*answer), c.status);
            ASSERT_TRUE(std::get<1>(*answer));
            EXPECT_EQ(std::get<1>(*answer)->data.ip_address, c.address);
        } else {
            EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_ERROR, "Could not read the answer from ") ||
                        log->hasStartingWith(Poco::Message::PRIO_ERROR, "Poco exception during request: "))
                << ::testing::PrintToString(log.texts());
        }
    }
}

TEST(RequestServiceTest, BodyTypesArePrintedAsJson) {
    ControllerPeer peer;
    ApiRequest<BasicRequest> envelope;
    envelope.data.deserialize_type = "example.Request";
    envelope.request_info.agent_uuid = "agent-7";
    const auto sent = service().performRequest(peer.url("/api/v1/measurement-agents"), "POST", envelope,
                                               std::nullopt, timeoutMs);
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<0>(*sent), 200);
    ASSERT_EQ(peer.requestCount(), 1u);
    const auto request = peer.requests()[0];
    EXPECT_EQ(request.body,
              R"({"data":{"deserialize_type":"example.Request"},"request_info":{"agent_uuid":"agent-7","anonymous_mode":false}})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    peer.clearRequests();
    ASSERT_TRUE(service().performRequest(peer.url("/api/v1/measurement-agents"), "POST", NoRequestBody{},
                                         std::nullopt, timeoutMs));
    ASSERT_EQ(peer.requestCount(), 1u);
    EXPECT_EQ(peer.requests()[0].body, "");
    EXPECT_FALSE(peer.requests()[0].header("Content-Length"));
}

TEST(RequestServiceTest, BodiesAreLoggedMaskedAndAtDebugLevelOnly) {
    ControllerPeer peer;
    peer.setAnswer("POST", "/api/v1/login", 200, R"({"data":{"access_token":"SERVER-SECRET","user":"u"}})");
    const std::string body = R"({"user":"u","password":"CLIENT-PW","settings":{"api_key":"CLIENT-KEY"}})";

    ScopedLogCapture log("RequestService", Poco::Message::PRIO_TRACE);
    ASSERT_TRUE(service().performStringRequest(peer.url("/api/v1/login"), "POST", body, std::nullopt, timeoutMs));

    EXPECT_TRUE(log->has(Poco::Message::PRIO_WARNING, "Sending to: " + peer.url("/api/v1/login")));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_DEBUG,
                         R"(with body: {"user":"u","password":"***","settings":{"api_key":"***"}})"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION,
                         "Received response from " + peer.url("/api/v1/login") + " with status code 200"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_DEBUG,
                         R"(Returning response with status code 200: {"data":{"access_token":"***","user":"u"}})"));
    for (const auto& message : log->messages()) {
        SCOPED_TRACE(message.getText());
        for (const char* secret : {"CLIENT-PW", "CLIENT-KEY", "SERVER-SECRET"}) {
            EXPECT_EQ(message.getText().find(secret), std::string::npos);
        }
        if (message.getPriority() < Poco::Message::PRIO_DEBUG) {
            EXPECT_EQ(message.getText().find("\"user\""), std::string::npos) << "a body above debug level";
        }
    }
}

// A control document through the request service, out and back, at the most
// verbose level: its option pairs ({"name": "auth_token", "value": ...}) and
// its secret members are masked like those of any other body.
TEST(RequestServiceTest, SecretsOfAControlDocumentStayOutOfTheLogAtEveryLevel) {
    ControllerPeer::Options options;
    options.controlDocumentFile = ControllerPeer::fixture("control-secrets.json");
    ControllerPeer peer(options);
    const std::string request =
        R"({"agent":{"agent-id":"a"},"tasks":[{"name":"SPEED","option":[)"
        R"({"name":"auth_token","value":"request-token-9f8e"},{"value":"request-pw-17ab","name":"smtp_password"}]}]})";

    ScopedLogCapture log("RequestService", Poco::Message::PRIO_TRACE);
    const auto answer =
        service().performStringRequest(peer.url("/api/v1/measurements"), "POST", request, std::nullopt, timeoutMs);
    ASSERT_TRUE(answer);
    ASSERT_NE(std::get<1>(*answer).find("speed-token-5b1f0e"), std::string::npos) << "the document came back";

    EXPECT_TRUE(log->containsSubstring(R"({"name":"auth_token","value":"***"})"));
    EXPECT_TRUE(log->containsSubstring(R"("smtp_password": "***")"));
    for (const auto& message : log->messages()) {
        SCOPED_TRACE(message.getText());
        for (const char* secret : {"request-token-9f8e", "request-pw-17ab", "speed-token-5b1f0e", "qos-token-77c2d9",
                                   "smtp-pw-a93e61", "imap-pw-41d0b8", "program-key-0c7e3a", "schedule-token-e2d45f"}) {
            EXPECT_EQ(message.getText().find(secret), std::string::npos) << secret;
        }
    }
}

// A proxy set for the whole process through Poco never sees a request: every
// request goes straight to its address.
TEST(RequestServiceTest, AProcessWideProxyDoesNotReachItsRequests) {
    ControllerPeer target;
    ControllerPeer proxy;
    target.setAnswer("GET", "/direct", 200, R"({"data":"direct"})");
    Poco::Net::HTTPClientSession::ProxyConfig config;
    config.host = "127.0.0.1";
    config.port = proxy.port();
    Poco::Net::HTTPClientSession::setGlobalProxyConfig(config);
    const auto answer = service().performStringRequest(target.url("/direct"), "GET", "", std::nullopt, timeoutMs);
    const auto lowLevel = service().performLowLevelGetRequest(target.url("/direct"), "GET", {}, timeoutMs);
    Poco::Net::HTTPClientSession::setGlobalProxyConfig(Poco::Net::HTTPClientSession::ProxyConfig());
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<1>(*answer), R"({"data":"direct"})");
    EXPECT_EQ(lowLevel->body, R"({"data":"direct"})");
    EXPECT_EQ(target.requestCount(), 2u);
    EXPECT_EQ(proxy.requestCount(), 0u);
}

// RequestService::localIp on IPv4 alone: a request that fails before it is sent leaves this
// thread's value as it was, and the requests of other threads, each of which starts with none,
// leave it alone too. The next test mixes the two families.
TEST(RequestServiceTest, LocalIpIsTheAddressOfTheThreadsOwnLastIpv4Request) {
    ControllerPeer v4;
    RequestService::localIp = "before";
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/ip";
    EXPECT_FALSE(service().performStringRequest(refused, "GET", "", std::nullopt, timeoutMs));
    EXPECT_EQ(RequestService::localIp, "before");

    constexpr int threads = 4;
    std::vector<std::string> atStart(threads);
    std::vector<std::string> afterRequest(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            atStart[t] = RequestService::localIp;
            if (service().performStringRequest(v4.url("/ip"), "GET", "", std::nullopt, timeoutMs)) {
                afterRequest[t] = RequestService::localIp;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(atStart, std::vector<std::string>(threads, ""));
    EXPECT_EQ(afterRequest, std::vector<std::string>(threads, "127.0.0.1"));
    EXPECT_EQ(RequestService::localIp, "before") << "the other threads left this thread's value alone";
    ASSERT_TRUE(service().performStringRequest(v4.url("/ip"), "GET", "", std::nullopt, timeoutMs));
    EXPECT_EQ(RequestService::localIp, "127.0.0.1");
    EXPECT_EQ(v4.requestCount(), 1u + threads);
}

TEST(RequestServiceTest, LocalIpIsTheAddressOfTheThreadsOwnLastRequest) {
    if (const auto& reason = tervane::testing::ipv6LoopbackUnavailable()) GTEST_SKIP() << *reason;
    ControllerPeer v4;
    ControllerPeer::Options options;
    options.listenAddress = "::1";
    ControllerPeer v6(options);

    ASSERT_TRUE(service().performStringRequest(v6.url("/ip"), "GET", "", std::nullopt, timeoutMs));
    EXPECT_EQ(RequestService::localIp, "::1");
    ASSERT_TRUE(service().performStringRequest(v4.url("/ip"), "GET", "", std::nullopt, timeoutMs));
    EXPECT_EQ(RequestService::localIp, "127.0.0.1");
    // A request that never went out leaves the last value.
    const std::string refused = "http://[::1]:" + std::to_string(closedPort()) + "/ip";
    EXPECT_FALSE(service().performStringRequest(refused, "GET", "", std::nullopt, timeoutMs));
    EXPECT_EQ(RequestService::localIp, "127.0.0.1");

    constexpr int threads = 8;
    constexpr int rounds = 12;
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const bool useV6 = t % 2 == 1;
            const std::string url = useV6 ? v6.url("/ip") : v4.url("/ip");
            const std::string expected = useV6 ? "::1" : "127.0.0.1";
            for (int r = 0; r < rounds; ++r) {
                if (!service().performStringRequest(url, "GET", "", std::nullopt, timeoutMs)) {
                    ++failures;
                } else if (RequestService::localIp != expected) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0) << "a thread read another thread's address";
    EXPECT_EQ(RequestService::localIp, "127.0.0.1") << "the other threads left this thread's value alone";
    EXPECT_EQ(v4.requestCount() + v6.requestCount(), 2u + threads * rounds);
}

TEST(RequestServiceTest, TlsChecksTheChainAndTheHostName) {
    struct Case {
        const char* name;
        std::function<TlsIdentity(const TestCertificates&)> identity;
        const char* host;
        bool accepted;
        std::string error;  // part of the logged error when refused
    };
    const Case cases[] = {
        {"test CA, by address", [](const TestCertificates& c) { return c.server(); }, "127.0.0.1", true, ""},
        {"test CA, by name", [](const TestCertificates& c) { return c.server(); }, "localhost", true, ""},
        {"wrong host name, by address", [](const TestCertificates& c) { return c.wrongHost(); }, "127.0.0.1", false,
         "Unacceptable certificate from 127.0.0.1"},
        {"wrong host name, by name", [](const TestCertificates& c) { return c.wrongHost(); }, "localhost", false,
         "Unacceptable certificate from localhost"},
        {"unknown CA", [](const TestCertificates& c) { return c.unknownCa(); }, "127.0.0.1", false,
         "certificate verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer::Options options;
        options.tls = c.identity(TrustedTestCertificates::certificates());
        options.urlHost = c.host;
        ControllerPeer peer(options);

        ScopedLogCapture log("RequestService", Poco::Message::PRIO_INFORMATION);
        const auto answer = service().performStringRequest(peer.url("/ip"), "GET", "", std::nullopt, timeoutMs);
        EXPECT_EQ(answer.has_value(), c.accepted) << ::testing::PrintToString(log.texts());
        bool lowLevelAccepted = true;
        try {
            service().performLowLevelGetRequest(peer.url("/ip"), "GET", {}, timeoutMs);
        } catch (const Poco::Exception&) {
            lowLevelAccepted = false;
        }
        EXPECT_EQ(lowLevelAccepted, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(std::get<0>(*answer), 200);
            EXPECT_EQ(peer.requestCount(), 2u);
        } else {
            EXPECT_TRUE(log->containsSubstring(c.error)) << ::testing::PrintToString(log.texts());
            EXPECT_EQ(peer.requestCount(), 0u) << "no request may cross a refused connection";
        }
    }
}

TEST(RequestServiceTest, LowLevelGetSendsRepeatedHeadersInOrderAndReturnsTheWholeAnswer) {
    ControllerPeer peer;
    peer.setAnswer("GET", "/files/blob", 206, "0123456789", "application/octet-stream");
    const auto result = service().performLowLevelGetRequest(
        peer.url("/files/blob?x=1"), "GET", {{"range", "bytes=0-9"}, {"X-Probe", "one"}, {"X-Probe", "two"}},
        timeoutMs);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->response.getStatus(), 206);
    EXPECT_EQ(result->response.getReason(), "Partial Content");
    EXPECT_EQ(result->response.getContentType(), "application/octet-stream");
    EXPECT_EQ(result->body, "0123456789");
    EXPECT_EQ(RequestService::localIp, "127.0.0.1");

    ASSERT_EQ(peer.requestCount(), 1u);
    const auto request = peer.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/files/blob?x=1");
    EXPECT_EQ(request.header("range"), "bytes=0-9");
    EXPECT_EQ(request.headerValues("X-Probe"), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(request.header("Content-Length"));
}

TEST(RequestServiceTest, LowLevelGetThrowsWhatWentWrong) {
    struct Case {
        const char* name;
        Fault fault;
        bool refused;
        const std::type_info& expected;
    };
    const Case cases[] = {
        {"slow answer", Fault::Slow, false, typeid(Poco::TimeoutException)},
        {"dropped connection", Fault::DropConnection, false, typeid(Poco::Net::NoMessageException)},
        {"connection refused", Fault::None, true, typeid(Poco::Net::ConnectionRefusedException)},
        {"answer cut short", Fault::Truncated, false, typeid(Poco::IOException)},
        {"body stalled", Fault::StallBody, false, typeid(Poco::TimeoutException)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer::Options options;
        options.slowDelay = 5s;
        ControllerPeer peer(options);
        peer.setFault(c.fault);
        const std::string url = c.refused ? "http://127.0.0.1:" + std::to_string(closedPort()) + "/x" : peer.url("/x");

        ScopedLogCapture log("RequestService", Poco::Message::PRIO_INFORMATION);
        try {
            service().performLowLevelGetRequest(url, "GET", {}, 300);
            ADD_FAILURE() << "no exception";
        } catch (const Poco::Exception& error) {
            EXPECT_EQ(typeid(error), c.expected) << error.displayText();
            EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR, "Poco exception during request: " + error.displayText()))
                << ::testing::PrintToString(log.texts());
        }
    }
}
