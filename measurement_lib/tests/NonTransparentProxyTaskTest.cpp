// The non-transparent proxy test against the QoS peer over real loopback
// sockets; the peer's echo alteration plays the meddling proxy.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "QosControlConnection.h"
#include "peers/QosPeer.h"
#include "support/FreePort.h"
#include "support/RecordingChannel.h"
#include "support/TimeFactor.h"
#include "tasks/NonTransparentProxyTask.h"
#include "tasks/QosTaskConfigurations.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::QosPeer;
using tervane::testing::ScopedLogCapture;
using EventKind = QosPeer::EventKind;
namespace qp = tervane::testing::qos_peer;

namespace {

const std::string tokenLine = qp::makeTokenLine("0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10");
const std::string request = "GET /proxy-check HTTP/1.1";

std::unique_ptr<NonTransparentProxyTaskConfiguration> configurationFor(const std::string& uid,
                                                                       const std::string& line = request,
                                                                       const std::string& timeout = "5000000000") {
    auto configuration = std::make_unique<NonTransparentProxyTaskConfiguration>();
    configuration->qostest = "NON_TRANSPARENT_PROXY";
    configuration->qos_test_uid = uid;
    configuration->timeout = timeout;
    configuration->server_addr = "127.0.0.1";
    configuration->port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange());
    configuration->request = line;
    return configuration;
}

struct OutcomeCase {
    const char* name;
    std::function<void(QosPeer::Knobs&)> knobs;
    std::string request;
    std::chrono::milliseconds timeout;
    std::string status;    // of the task and of the result, and nontransproxy_result
    std::string response;  // nontransproxy_result_response
    bool echoed;           // the peer took a test connection
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class NonTransparentProxyTaskOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(NonTransparentProxyTaskOutcome, OfOneTest) {
    const auto& c = GetParam();
    QosPeer peer;
    peer.updateKnobs(c.knobs);
    QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
    ASSERT_TRUE(connection.connect());

    // Where the peer must still take the test connection, a short time-out is room for that.
    const auto timeout = c.echoed ? std::max(c.timeout, tervane::testing::scaled(c.timeout, 2s)) : c.timeout;
    auto configuration = configurationFor("201", c.request,
                                          std::to_string(std::chrono::nanoseconds(timeout).count()));
    auto task = NonTransparentProxyTask::createInstance(configuration.get());
    EXPECT_EQ(task->name(), "NON_TRANSPARENT_PROXY");
    EXPECT_EQ(task->status, TASK_STATUS_NOT_RUN);
    EXPECT_TRUE(task->hasControlServerConnection());
    task->controlConnection = &connection;
    const auto started = std::chrono::steady_clock::now();
    task->runTask();
    // Below the 5 s time-out of the cases that end early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, tervane::testing::scaled(3s, 4s));

    EXPECT_EQ(taskStatusText(task->status), c.status);
    const auto result = task->getResult();
    const auto& proxy = dynamic_cast<const NonTransparentProxyTaskResult&>(*result);
    EXPECT_EQ(proxy.status, c.status);
    EXPECT_EQ(proxy.nontransproxy_result, c.status);
    EXPECT_EQ(proxy.nontransproxy_result_response, c.response);
    // Port and request are reported whatever the outcome.
    EXPECT_EQ(proxy.nontransproxy_objective_port, std::stoi(configuration->port));
    EXPECT_EQ(proxy.nontransproxy_objective_request, c.request);
    EXPECT_EQ(proxy.objective_id, 201u);

    // A silent server's task may end before the peer has logged the request line it read.
    ASSERT_TRUE(peer.waitForEvents(EventKind::Request, 1, 5s));
    const auto requests = peer.events(EventKind::Request);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "NTPTEST " + configuration->port + " +ID201");
    if (c.echoed) {
        ASSERT_TRUE(peer.waitForEvents(EventKind::Echo, 1, 5s));
        EXPECT_EQ(peer.events(EventKind::Echo)[0].line, c.request);
    } else {
        EXPECT_TRUE(peer.events(EventKind::Echo).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    NonTransparentProxyTaskTest, NonTransparentProxyTaskOutcome,
    ::testing::Values(
        OutcomeCase{"line_unchanged", [](QosPeer::Knobs&) {}, request, 5000ms, "OK", request, true},
        OutcomeCase{"line_in_upper_case",
                    [](QosPeer::Knobs& k) { k.echoAlteration.kind = qp::EchoAlteration::Kind::Upper; }, request,
                    5000ms, "ERROR", "GET /PROXY-CHECK HTTP/1.1", true},
        OutcomeCase{"line_replaced",
                    [](QosPeer::Knobs& k) {
                        k.echoAlteration = {qp::EchoAlteration::Kind::Replace, "GET /proxy-check HTTP/1.0"};
                    },
                    request, 5000ms, "ERROR", "GET /proxy-check HTTP/1.0", true},
        OutcomeCase{"carriage_return_added",
                    [](QosPeer::Knobs& k) { k.echoAlteration.kind = qp::EchoAlteration::Kind::AppendCr; }, request,
                    5000ms, "ERROR", request + "\r", true},
        // An empty request comes back empty, which proves nothing.
        OutcomeCase{"empty_request", [](QosPeer::Knobs&) {}, "", 5000ms, "ERROR", "", true},
        // A failed read is no echo, even of an empty request.
        OutcomeCase{"empty_request_and_no_echo",
                    [](QosPeer::Knobs& k) { k.lineFaults[QosPeer::Stage::Echo] = QosPeer::LineFault::Stall; }, "",
                    500ms, "ERROR", "", true},
        OutcomeCase{"echo_cut_off",
                    [](QosPeer::Knobs& k) { k.lineFaults[QosPeer::Stage::Echo] = QosPeer::LineFault::CloseMidLine; },
                    request, 5000ms, "ERROR", "", true},
        OutcomeCase{"request_refused", [](QosPeer::Knobs& k) { k.refuse.push_back(qp::RequestSelector{"201", {}}); },
                    request, 5000ms, "ERROR", "", false},
        OutcomeCase{"server_silent",
                    [](QosPeer::Knobs& k) { k.neverAnswer.push_back(qp::RequestSelector{"201", {}}); }, request,
                    300ms, "TIMEOUT", "", false}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST(NonTransparentProxyTaskTest, ConfigurationErrorsSendNothing) {
    QosPeer peer;
    QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
    ASSERT_TRUE(connection.connect());
    auto withoutPort = configurationFor("9");
    withoutPort->port.clear();
    TcpTaskConfiguration otherKind;
    struct Case {
        const char* name;
        TaskConfiguration* configuration;
        std::string error;
    };
    const Case cases[] = {
        {"no configuration", nullptr, "No configuration provided"},
        {"another test's configuration", &otherKind, "Configuration is not a Non Transparent Proxy Task configuration"},
        {"no port", withoutPort.get(), "port is not configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NonTransparentProxyTask task;
        task.configure(c.configuration);
        task.controlConnection = &connection;
        try {
            task.doRunTask();
            ADD_FAILURE() << "no exception";
        } catch (const TaskException& e) {
            EXPECT_STREQ(e.what(), c.error.c_str());
        }
    }
    EXPECT_FALSE(NonTransparentProxyTask::canHandleTestRequest(nullptr));
    EXPECT_FALSE(NonTransparentProxyTask::canHandleTestRequest(&otherKind));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer.events(EventKind::Request).empty());
}

TEST(NonTransparentProxyTaskTest, ZeroTimeOutSendsTheCommandAndGivesUpAtOnce) {
    QosPeer peer;
    QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
    ASSERT_TRUE(connection.connect());
    auto configuration = configurationFor("10", request, "0");
    auto task = NonTransparentProxyTask::createInstance(configuration.get());
    task->controlConnection = &connection;
    EXPECT_THROW(task->doRunTask(), TaskTimeoutException);
    ASSERT_TRUE(peer.waitForEvents(EventKind::Request, 1, 5s));
    ASSERT_TRUE(peer.waitForEvents(EventKind::Answer, 1, 5s));
    std::this_thread::sleep_for(100ms);
}

TEST(NonTransparentProxyTaskTest, LogsRequestAndResponse) {
    ScopedLogCapture log("NonTransparentProxyTask");
    QosPeer peer;
    QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
    ASSERT_TRUE(connection.connect());
    auto configuration = configurationFor("11");
    auto task = NonTransparentProxyTask::createInstance(configuration.get());
    task->controlConnection = &connection;
    task->runTask();
    EXPECT_TRUE(log->has(Poco::Message::PRIO_DEBUG, "[11] Response from qos service: OK (id: 11)"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_DEBUG, "[11] NTP test request/response: " + request + "/" + request + ")"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_DEBUG, "Ending NON_TRANSPARENT_PROXY with qos uid 11"));
}

}  // namespace
