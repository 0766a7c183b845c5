// The controller and collector client against the loopback controller peer,
// over real sockets, in plain HTTP and in HTTPS with a test CA.

#include <Poco/Message.h>
#include <Poco/String.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <gtest/gtest.h>

#include <tuple>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "LmapControlDescription.h"
#include "dto/ApiRequest.h"
#include "dto/ApiResponse.h"
#include "dto/BasicRequest.h"
#include "dto/LmapControlDto.h"
#include "dto/MeasurementResultResponse.h"
#include "RunnerConfiguration.h"
#include "helper/BoostJsonHelper.h"
#include "json/EnvelopeJson.h"
#include "json/LmapControlJson.h"
#include "helper/BoardIdBasicAuthProvider.h"
#include "peers/ControllerPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "service/HttpConnectionService.h"
#include "service/HttpConnectionServiceJson.h"
#include "service/RequestCreationService.h"
#include "support/RecordingChannel.h"
#include "support/TimeFactor.h"
#include "tasks/QosTaskConfigurations.h"

namespace tervane::measurement_library {
namespace {

using namespace std::chrono_literals;
using testing::ControllerPeer;
using testing::ScopedLogCapture;
using testing::TlsIdentity;
using testing::TrustedTestCertificates;

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

using CollectorAnswer = ApiResponse<MeasurementResultResponse>;
using PlainRequest = ApiRequest<BasicRequest>;

constexpr const char* authToken = "tok-3f9a-secret";

std::string fixtureText(const std::string& name) {
    std::ifstream in(std::string(VYL_FIXTURE_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

enum class Transport { Http, Https };
void PrintTo(Transport transport, std::ostream* out) { *out << (transport == Transport::Http ? "HTTP" : "HTTPS"); }

ControllerPeer::Options peerOptions(Transport transport) {
    ControllerPeer::Options options;
    options.controlDocumentFile = ControllerPeer::fixture("control-lmap-wire.json");
    if (transport == Transport::Https) {
        options.tls = TrustedTestCertificates::certificates().server();
        options.urlHost = "localhost";
    }
    return options;
}

// The request the executor sends, with a known agent.
std::unique_ptr<LmapControlDto> controlRequest(const std::string& agentUuid) {
    return RequestCreationService::get().createLmapControlDto(nullptr, {agentUuid, std::nullopt});
}

bool anyLineContains(const ScopedLogCapture& log, const std::string& part) { return log->containsSubstring(part); }

bool errorContains(const ScopedLogCapture& log, const std::string& part) {
    for (const Poco::Message& message : log->messages()) {
        if (message.getPriority() == Poco::Message::PRIO_ERROR && message.getText().find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string loggedErrors(const ScopedLogCapture& log) {
    std::string errors;
    for (const Poco::Message& message : log->messages()) {
        if (message.getPriority() == Poco::Message::PRIO_ERROR) errors += message.getText() + "\n";
    }
    return errors;
}

class HttpConnectionServiceOverTransport : public ::testing::TestWithParam<Transport> {};

TEST_P(HttpConnectionServiceOverTransport, TheControlDocumentFromTheControllerIsTheTypedDocument) {
    ControllerPeer peer(peerOptions(GetParam()));
    HttpConnectionService service;
    service.configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);
    ScopedLogCapture log("HttpConnectionService", Poco::Message::PRIO_DEBUG);

    const std::unique_ptr<LmapControlDto> request = controlRequest("5e0c1a2b-7d3f-4c1e-9a40-1f2e3d4c5b6a");
    const std::unique_ptr<LmapControlDto> answer =
        service.doRequest<LmapControlDto, LmapControlDto>(ServerResources::MEASUREMENTS, request.get(), 10000);
    ASSERT_NE(answer, nullptr);

    // The same document as its internal form read from a file, every typed part included.
    const auto fromFile = BoostJsonHelper::parseToStruct<std::unique_ptr<LmapControlDto>>(
        fixtureText("control-internal.json"));
    EXPECT_EQ(test::describe(*answer), test::describe(*fromFile));

    // Spot checks of what only the wire form's translation brings in.
    EXPECT_EQ(answer->agent.agent_id, "5e0c1a2b-7d3f-4c1e-9a40-1f2e3d4c5b6a");
    EXPECT_EQ(answer->additional_response_info.provider_short_name, "Loopback");
    EXPECT_EQ(answer->schedules.at(0).executionMode, ExecutionMode::PIPELINED);
    EXPECT_EQ(answer->schedules.at(0).suppressionTag, (std::vector<std::string>{"s1", "default"}));
    EXPECT_EQ(answer->schedules.at(0).action.at(0).lastInvocation, "2024-05-01T11:00:01");
    EXPECT_EQ(answer->events.at(1).random_spread, 30u);
    ASSERT_NE(answer->events.at(1).eventType, nullptr);
    EXPECT_EQ(answer->events.at(1).eventType->type, EventType::PERIODIC);
    EXPECT_EQ(answer->tasks.at(0).option.at(8).name, "default");
    EXPECT_EQ(answer->tasks.at(0).option.at(8).value, "agent-id execution-mode default isDefault");
    const auto* speed =
        dynamic_cast<const SpeedMeasurementTypeParameters*>(answer->tasks.at(0).option.at(9).measurement_parameters.get());
    ASSERT_NE(speed, nullptr);
    ASSERT_NE(speed->measurement_configuration, nullptr);
    EXPECT_EQ(speed->measurement_configuration->upload.at(0).isDefault, true);
    EXPECT_EQ(speed->measurement_configuration->download.at(0).isDefault, false);
    const auto* qos =
        dynamic_cast<const QoSMeasurementTypeParameters*>(answer->tasks.at(1).option.at(3).measurement_parameters.get());
    ASSERT_NE(qos, nullptr);
    const auto* tcp = dynamic_cast<const TcpTaskConfiguration*>(qos->objectives.at("TCP").at(1).get());
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->timeout, "10000000000");

    // What went over the wire.
    ASSERT_EQ(peer.requestCount(), 1u);
    const ControllerPeer::RecordedRequest sent = peer.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, peer.url("/api/v1/measurements"));  // absolute form
    EXPECT_EQ(sent.version, "HTTP/1.1");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
    EXPECT_TRUE(Poco::icompare(sent.header("Connection").value_or(""), "close") == 0);
    EXPECT_FALSE(sent.header("Authorization").has_value());

    const boost::json::value body = BoostJsonHelper::parse(sent.body);
    const boost::json::object& root = body.as_object();
    std::vector<std::string> keys;
    for (const auto& member : root) {
        keys.emplace_back(member.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "agent", "tasks", "events", "additional-request-info",
                                              "additional-response-info", "schedules"}));
    const boost::json::object& agent = root.at("agent").as_object();
    EXPECT_EQ(agent.at("agent-id").as_string(), "5e0c1a2b-7d3f-4c1e-9a40-1f2e3d4c5b6a");
    EXPECT_EQ(agent.at("group-id").as_string(), "probe_runner");
    const boost::json::array& capabilities = root.at("capabilities").as_object().at("tasks").as_array();
    ASSERT_EQ(capabilities.size(), 2u);
    EXPECT_EQ(capabilities[0].as_object().at("name").as_string(), "SPEED");
    EXPECT_EQ(capabilities[1].as_object().at("name").as_string(), "QOS");
    const boost::json::object& info = root.at("additional-request-info").as_object();
    EXPECT_EQ(info.at("agent_type").as_string(), "DESKTOP");
    EXPECT_EQ(info.at("agent_uuid").as_string(), "5e0c1a2b-7d3f-4c1e-9a40-1f2e3d4c5b6a");
    EXPECT_EQ(info.at("os_platform").as_string(), "macOS");
    EXPECT_EQ(info.at("api_level").as_string(), "v1");
    EXPECT_TRUE(info.contains("boardid"));
    for (const auto& [internal, wire] : LmapControlDto().keyTranslations) {
        EXPECT_EQ(sent.body.find('"' + internal + "\":"), std::string::npos) << internal;
    }

    // Bodies are logged at debug level, the speed test's token masked.
    EXPECT_TRUE(log->has(Poco::Message::PRIO_DEBUG, "Sending to: " + peer.url("/api/v1/measurements")));
    EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_DEBUG, "with body: "));
    EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_DEBUG, "Got RAW response\n"));
    EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_DEBUG, "Got PARSED response\n"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION, "Received response from " +
                                                                peer.url("/api/v1/measurements") +
                                                                " with status code 200"));
    EXPECT_FALSE(anyLineContains(log, authToken));
    EXPECT_TRUE(anyLineContains(log, R"({"name":"auth_token","value":"***")"));
}

TEST_P(HttpConnectionServiceOverTransport, TheReportGoesToTheCollectorAddressAsConfigured) {
    ControllerPeer peer(peerOptions(GetParam()));
    HttpConnectionService service;
    service.configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);
    EXPECT_EQ(service.getUriForServerResource(ServerResources::COLLECTOR), peer.collectorUrl());

    PlainRequest report;
    report.data.deserialize_type = "agent_id";
    report.request_info.agent_uuid = "a";
    const std::unique_ptr<CollectorAnswer> answer =
        service.doRequest<CollectorAnswer, PlainRequest>(ServerResources::COLLECTOR, &report, 300000);
    ASSERT_NE(answer, nullptr);
    const std::map<std::string, std::string> stored = peer.lastCollectorAnswer();
    EXPECT_EQ(answer->data.uuid, stored.at("uuid"));
    EXPECT_EQ(answer->data.open_data_uuid, stored.at("open_data_uuid"));
    EXPECT_FALSE(answer->data.uuid.empty());

    const ControllerPeer::RecordedRequest sent = peer.requests().at(0);
    EXPECT_EQ(sent.target, peer.collectorUrl());
    // Only the LMAP documents are translated.
    EXPECT_EQ(sent.body, BoostJsonHelper::print(report));
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpConnectionServiceOverTransport,
                         ::testing::Values(Transport::Http, Transport::Https),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::Http ? "Http" : "Https";
                         });

struct TlsCase {
    const char* name;
    TlsIdentity (testing::TestCertificates::*identity)() const;
    const char* urlHost;
    bool accepted;
    const char* error;  // part of the logged error when refused
};

TEST(HttpConnectionService, AcceptsOnlyACertificateFromTheTrustedCaForTheRequestedName) {
    const std::vector<TlsCase> cases = {
        {"test CA, host name", &testing::TestCertificates::server, "localhost", true, ""},
        {"test CA, IP address", &testing::TestCertificates::server, "127.0.0.1", true, ""},
        {"unknown CA", &testing::TestCertificates::unknownCa, "localhost", false, "certificate verify failed"},
        {"wrong host name", &testing::TestCertificates::wrongHost, "localhost", false,
         "Unacceptable certificate from localhost"},
        {"wrong host name, by IP address", &testing::TestCertificates::wrongHost, "127.0.0.1", false,
         "Unacceptable certificate from 127.0.0.1"},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPeer::Options options = peerOptions(Transport::Http);
        options.tls = (TrustedTestCertificates::certificates().*c.identity)();
        options.urlHost = c.urlHost;
        ControllerPeer peer(options);
        HttpConnectionService service;
        service.configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);
        ScopedLogCapture log("HttpConnectionService", Poco::Message::PRIO_INFORMATION);

        LmapControlDto request;
        const std::unique_ptr<LmapControlDto> answer =
            service.doRequest<LmapControlDto, LmapControlDto>(ServerResources::MEASUREMENTS, &request, 10000);
        if (c.accepted) {
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(answer->tasks.size(), 3u);
            EXPECT_EQ(peer.requestCount(), 1u);
        } else {
            EXPECT_EQ(answer, nullptr);
            EXPECT_EQ(peer.requestCount(), 0u);  // refused in the handshake, nothing sent
            EXPECT_TRUE(errorContains(log, "Poco exception during request: ")) << c.name;
            EXPECT_TRUE(errorContains(log, c.error)) << c.name;
        }
    }
}

struct FaultCase {
    const char* name;
    ControllerPeer::Fault fault;
    const char* error;  // part of a logged error line
};

// An answer that is no success, cannot be read or does not arrive in full
// yields no result, for the control document as for the report.
TEST(HttpConnectionService, EveryFaultOfTheAnswerIsAFailedRequestWithoutAResult) {
    const std::vector<FaultCase> cases = {
        {"500 with an HTML page", ControllerPeer::Fault::ServerErrorHtml, "failed with status code 500"},
        {"404 with a JSON body", ControllerPeer::Fault::NotFoundJson, "failed with status code 404"},
        {"malformed JSON", ControllerPeer::Fault::MalformedJson, "std exception during request"},
        {"members of the wrong kinds", ControllerPeer::Fault::WrongTypes, "std exception during request"},
        {"an array for the object", ControllerPeer::Fault::JsonArray, "std exception during request"},
        {"slow past the time-out", ControllerPeer::Fault::Slow, "Poco exception during request: Timeout"},
        {"body stalls past the time-out", ControllerPeer::Fault::StallBody, "Timeout"},
        {"connection dropped", ControllerPeer::Fault::DropConnection,
         "Poco exception during request: No message received"},
        {"connection reset", ControllerPeer::Fault::Reset, "Poco exception during request: "},
        {"body shorter than announced", ControllerPeer::Fault::Truncated, "announced bytes"},
        {"huge chunked body", ControllerPeer::Fault::HugeBody, "exceeds the limit"},
        {"huge announced body", ControllerPeer::Fault::HugeLength, "exceeds the limit"},
    };
    ControllerPeer::Options options = peerOptions(Transport::Http);
    options.slowDelay = 5s;
    options.hugeBodyBytes = HttpConnectionService::maxResponseBodyBytes + (1u << 20);
    ControllerPeer peer(options);
    HttpConnectionService service;
    service.configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);
    // The time-out is the fault only for the slow answers, far shorter than their delay; every
    // other exchange gets room enough that a loaded machine still sees its own fault, the huge
    // bodies the time to be read up to the cap.
    const auto room = static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(tervane::testing::scaled(std::chrono::seconds(20))).count());
    unsigned long timeoutMs = room;

    struct Instance {
        const char* name;
        std::function<bool()> request;  // true: a result came back
    };
    const std::vector<Instance> instances = {
        {"control document",
         [&] {
             LmapControlDto request;
             return service.doRequest<LmapControlDto, LmapControlDto>(ServerResources::MEASUREMENTS, &request,
                                                                      timeoutMs) != nullptr;
         }},
        {"report",
         [&] {
             PlainRequest report;
             return service.doRequest<CollectorAnswer, PlainRequest>(ServerResources::COLLECTOR, &report,
                                                                     timeoutMs) != nullptr;
         }},
    };

    for (const Instance& instance : instances) {
        // Without a fault the same exchange succeeds.
        peer.clearFaults();
        timeoutMs = room;
        EXPECT_TRUE(instance.request()) << instance.name;
        for (const FaultCase& c : cases) {
            SCOPED_TRACE(std::string(instance.name) + ": " + c.name);
            peer.setFault(c.fault);
            const bool slow = c.fault == ControllerPeer::Fault::Slow || c.fault == ControllerPeer::Fault::StallBody;
            timeoutMs = slow ? 500 : room;
            ScopedLogCapture log("HttpConnectionService", Poco::Message::PRIO_INFORMATION);
            EXPECT_FALSE(instance.request());
            EXPECT_TRUE(errorContains(log, c.error)) << loggedErrors(log);
        }
    }
    peer.clearFaults();
}

// Each receive of a dripping answer ends well within the time-out; the
// exchange as a whole is still cut off at it, over HTTP and HTTPS.
TEST(HttpConnectionService, AnAnswerThatDripsIsCutOffAtTheDeadlineOfTheWholeExchange) {
    for (const Transport transport : {Transport::Http, Transport::Https}) {
        SCOPED_TRACE(transport == Transport::Http ? "http" : "https");
        ControllerPeer::Options options = peerOptions(transport);
        options.slowDelay = 250ms;  // the body of about 60 bytes would take 15 s
        ControllerPeer peer(options);
        peer.setFault(ControllerPeer::Fault::Drip);
        HttpConnectionService service;
        service.configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);
        ScopedLogCapture log("HttpConnectionService", Poco::Message::PRIO_INFORMATION);
        const auto started = std::chrono::steady_clock::now();
        PlainRequest report;
        EXPECT_EQ((service.doRequest<CollectorAnswer, PlainRequest>(ServerResources::COLLECTOR, &report, 1500)),
                  nullptr);
        const auto took = std::chrono::steady_clock::now() - started;
        // The whole answer would take 15 s.
        EXPECT_LT(took, tervane::testing::scaled(5s, 10s));
        EXPECT_GE(took, 1400ms);
        EXPECT_TRUE(errorContains(log, "Timeout"));
    }
}

// An address that would put lines of its own on the wire sends nothing at all.
TEST(HttpConnectionService, AnAddressWithControlCharactersSendsNothing) {
    ControllerPeer peer(peerOptions(Transport::Http));
    const std::string injected = "\r\nX-Injected: 1\r\n\r\nPOST /collector HTTP/1.1\r\nHost: x";
    for (const std::string& collector : {peer.collectorUrl() + injected, peer.collectorUrl() + " HTTP/1.0",
                                         std::string("ftp://127.0.0.1/collector")}) {
        SCOPED_TRACE(collector);
        HttpConnectionService service;
        service.configure(peer.controllerUrl(), collector, BoardIdBasicAuthProvider().getCredentials());
        ScopedLogCapture log("HttpConnectionService", Poco::Message::PRIO_TRACE);
        PlainRequest report;
        EXPECT_EQ((service.doRequest<CollectorAnswer, PlainRequest>(ServerResources::COLLECTOR, &report, 2000)),
                  nullptr);
        EXPECT_TRUE(errorContains(log, "Refused to send to "));
        for (const auto& line : log.texts()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpConnectionService, AnErrorStatusIsLoggedWithItsReason) {
    ControllerPeer peer(peerOptions(Transport::Http));
    peer.setFault(ControllerPeer::Resource::Collector, ControllerPeer::Fault::NotFoundJson);
    HttpConnectionService service;
    service.configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);
    ScopedLogCapture log("HttpConnectionService", Poco::Message::PRIO_INFORMATION);

    PlainRequest report;
    EXPECT_EQ((service.doRequest<CollectorAnswer, PlainRequest>(ServerResources::COLLECTOR, &report, 10000)), nullptr);
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION,
                         "Received response from " + peer.collectorUrl() + " with status code 404"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR, "Received unexpected reason: Not Found"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_ERROR,
                         "Request to " + peer.collectorUrl() + " failed with status code 404"));
    // Bodies stay out of the log above debug level.
    EXPECT_FALSE(anyLineContains(log, "errors"));
}

// The error lines of a failed exchange stay in the log at their level; when a
// failure listener tells the user of the exchange, they are marked as told,
// so that a console can leave them out instead of telling it twice.
TEST(HttpConnectionService, TheLinesOfAFailureToldToTheListenerAreMarkedAsTold) {
    ControllerPeer peer(peerOptions(Transport::Http));
    peer.setFault(ControllerPeer::Resource::Collector, ControllerPeer::Fault::NotFoundJson);
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "with a listener" : "without a listener");
        HttpConnectionService service;
        service.configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);
        std::vector<std::string> told;
        if (listening) service.setFailureListener([&told](const std::string& failure) { told.push_back(failure); });
        ScopedLogCapture log("HttpConnectionService", Poco::Message::PRIO_INFORMATION);
        PlainRequest report;
        EXPECT_EQ((service.doRequest<CollectorAnswer, PlainRequest>(ServerResources::COLLECTOR, &report, 10000)),
                  nullptr);
        EXPECT_EQ(told.size(), listening ? 1U : 0U);
        std::size_t errors = 0;
        for (const auto& message : log->messages()) {
            if (message.getPriority() != Poco::Message::PRIO_ERROR) {
                EXPECT_FALSE(message.has(toldToUserParameter)) << message.getText();
                continue;
            }
            ++errors;
            EXPECT_EQ(message.has(toldToUserParameter), listening) << message.getText();
        }
        EXPECT_EQ(errors, 2U);  // the reason and the failed status
    }
}

TEST(HttpConnectionService, ASecretInAnAnswerThatDoesNotReadStaysOutOfTheLog) {
    ControllerPeer peer(peerOptions(Transport::Http));
    peer.setControlDocumentText(R"({"tasks":[{"name":"SPEED","option":[{"name":"server_addr","value":"h"},)"
                                R"({"value":"tok-before-name","name":"auth_token"},{"name":"auth_token","value":"tok-cut)");
    HttpConnectionService service;
    service.configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);
    ScopedLogCapture log("HttpConnectionService", Poco::Message::PRIO_TRACE);

    LmapControlDto request;
    EXPECT_EQ((service.doRequest<LmapControlDto, LmapControlDto>(ServerResources::MEASUREMENTS, &request, 10000)),
              nullptr);
    EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_DEBUG, "Got RAW response\n"));
    EXPECT_FALSE(anyLineContains(log, "tok-before-name"));
    EXPECT_FALSE(anyLineContains(log, "tok-cut"));
    EXPECT_TRUE(errorContains(log, "std exception during request"));
}

TEST(HttpConnectionService, CredentialsGoInTheAuthorizationHeaderAndNeverIntoTheLog) {
    ControllerPeer peer(peerOptions(Transport::Http));
    HttpConnectionService service;
    ScopedLogCapture log("HttpConnectionService", Poco::Message::PRIO_TRACE);
    PlainRequest registration;

    service.configure(peer.controllerUrl(), peer.collectorUrl(),
                      std::make_unique<Poco::Net::HTTPBasicCredentials>("probe", "s3cret"));
    EXPECT_TRUE(service.hasCredentials());
    EXPECT_NE((service.doRequest<CollectorAnswer, PlainRequest>(ServerResources::MEASUREMENT_AGENTS, &registration,
                                                                10000)),
              nullptr);
    // Null credentials remove the earlier ones.
    service.configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);
    EXPECT_FALSE(service.hasCredentials());
    EXPECT_NE((service.doRequest<CollectorAnswer, PlainRequest>(ServerResources::MEASUREMENT_AGENTS, &registration,
                                                                10000)),
              nullptr);

    const std::vector<ControllerPeer::RecordedRequest> sent = peer.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Basic cHJvYmU6czNjcmV0");
    EXPECT_FALSE(sent[1].header("Authorization").has_value());
    EXPECT_FALSE(anyLineContains(log, "cHJvYmU6czNjcmV0"));
    EXPECT_FALSE(anyLineContains(log, "s3cret"));
    EXPECT_FALSE(anyLineContains(log, "Authorization"));
}

struct AddressCase {
    const char* name;
    std::string controllerUrl;
    std::string baseUrl;
};

TEST(HttpConnectionService, DerivesTheBaseAddressAndTakesTheCollectorAddressAsGiven) {
    const std::vector<AddressCase> cases = {
        {"no api path", "http://controller.test", "http://controller.test/api/v1/"},
        {"ends in a slash: doubled", "http://controller.test/", "http://controller.test//api/v1/"},
        {"api v2 path", "http://controller.test/api/v2", "http://controller.test/api/v2/"},
        {"api path with its slash", "https://c.test/x/api/v1/", "https://c.test/x/api/v1/"},
        {"api path anywhere", "http://c.test/api/version", "http://c.test/api/version/"},
        {"api path in other case", "http://c.test/API/V2", "http://c.test/API/V2/api/v1/"},
        {"empty", "", "/api/v1/"},
    };
    HttpConnectionService service;
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        service.configure(c.controllerUrl, "http://collector.test/result", nullptr);
        EXPECT_EQ(service.getBaseUrl(), c.baseUrl);
        EXPECT_EQ(service.getUriForServerResource(ServerResources::MEASUREMENT_AGENTS), c.baseUrl + "measurement-agents");
        EXPECT_EQ(service.getUriForServerResource(ServerResources::MEASUREMENTS), c.baseUrl + "measurements");
        EXPECT_EQ(service.getUriForServerResource(ServerResources::COLLECTOR), "http://collector.test/result");
    }
    for (const ServerResources resource :
         {ServerResources::MEASUREMENT_AGENTS, ServerResources::MEASUREMENTS, ServerResources::COLLECTOR}) {
        EXPECT_EQ(service.getHttpMethodForServerResource(resource), "POST");
    }
    EXPECT_EQ(service.getUriForServerResource(static_cast<ServerResources>(4)), "");
    EXPECT_EQ(service.getHttpMethodForServerResource(static_cast<ServerResources>(0)), "GET");
}

TEST(HttpConnectionService, TheRegistrationGoesUntranslatedToTheConfiguredApiVersion) {
    ControllerPeer peer(peerOptions(Transport::Http));
    HttpConnectionService service;
    service.configure(peer.url("/api/v2"), peer.collectorUrl(), nullptr);

    PlainRequest registration;
    registration.data.deserialize_type = "agent_id";  // an LMAP key name, as a value and not in an LMAP document
    EXPECT_NE((service.doRequest<CollectorAnswer, PlainRequest>(ServerResources::MEASUREMENT_AGENTS, &registration,
                                                                10000)),
              nullptr);
    const ControllerPeer::RecordedRequest sent = peer.requests().at(0);
    EXPECT_EQ(sent.target, peer.url("/api/v2/measurement-agents"));
    EXPECT_EQ(sent.body, BoostJsonHelper::print(registration));
}

TEST(HttpConnectionService, ARequestWithoutABodySendsNoContentHeaders) {
    ControllerPeer peer(peerOptions(Transport::Http));
    HttpConnectionService service;
    service.configure(peer.controllerUrl(), peer.collectorUrl(), nullptr);

    const std::unique_ptr<LmapControlDto> answer = service.doRequest<LmapControlDto, LmapControlDto>(
        ServerResources::MEASUREMENTS, static_cast<LmapControlDto*>(nullptr), 10000);
    ASSERT_NE(answer, nullptr);
    const ControllerPeer::RecordedRequest sent = peer.requests().at(0);
    EXPECT_FALSE(sent.header("Content-Type").has_value());
    EXPECT_FALSE(sent.header("Content-Length").has_value());
    EXPECT_TRUE(sent.body.empty());
}

TEST(HttpConnectionService, AnAddressThatCannotBeReachedGivesNoResult) {
    std::string closedUrl;
    {
        ControllerPeer peer(peerOptions(Transport::Http));
        closedUrl = peer.controllerUrl();
    }
    // Addresses that cannot be one are refused before any connection.
    const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
        {"nothing listens", closedUrl + "/api/v1/measurements", "Poco exception during request: "},
        {"unknown scheme", "ftp://127.0.0.1/measurements", "Refused to send to "},
        {"not an address", "http://[::1/measurements", "Refused to send to "},
        {"empty address", "", "Refused to send to "},
    };
    HttpConnectionService service;
    for (const auto& [name, address, error] : cases) {
        SCOPED_TRACE(name);
        ScopedLogCapture log("HttpConnectionService", Poco::Message::PRIO_INFORMATION);
        LmapControlDto request;
        EXPECT_EQ((service.doRequest<LmapControlDto, LmapControlDto>(address, "POST", &request, 2000)), nullptr);
        EXPECT_TRUE(errorContains(log, error));
    }
}

}  // namespace
}  // namespace tervane::measurement_library
