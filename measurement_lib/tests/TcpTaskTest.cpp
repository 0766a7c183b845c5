// The TCP port test against the QoS peer over real loopback sockets: the
// control connection asks for the port, the test connection carries the echo.

#include <gtest/gtest.h>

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
#include "tasks/QosTaskConfigurations.h"
#include "tasks/TcpTask.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::QosPeer;
using tervane::testing::ScopedLogCapture;
using EventKind = QosPeer::EventKind;
namespace qp = tervane::testing::qos_peer;

namespace {

const std::string tokenLine = qp::makeTokenLine("0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10");

std::unique_ptr<TcpTaskConfiguration> configurationFor(const std::string& uid, const std::string& timeout = "5000000000") {
    auto configuration = std::make_unique<TcpTaskConfiguration>();
    configuration->qostest = "TCP";
    configuration->qos_test_uid = uid;
    configuration->timeout = timeout;
    configuration->server_addr = "127.0.0.1";
    configuration->out_port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange());
    return configuration;
}

const TcpTaskResult& asTcp(const std::unique_ptr<TaskResult>& result) {
    return dynamic_cast<const TcpTaskResult&>(*result);
}

struct OutcomeCase {
    const char* name;
    std::function<void(QosPeer::Knobs&)> knobs;
    std::string timeout;
    int32_t taskStatus;
    std::string status;    // of the result
    std::string response;  // tcp_result_out_response
    bool echoed;           // the peer took a test connection
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class TcpTaskOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(TcpTaskOutcome, OfOneTest) {
    const auto& c = GetParam();
    QosPeer peer;
    peer.updateKnobs(c.knobs);
    QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
    ASSERT_TRUE(connection.connect());

    auto configuration = configurationFor("101", c.timeout);
    auto task = TcpTask::createInstance(configuration.get());
    EXPECT_EQ(task->name(), "TCP");
    EXPECT_EQ(task->status, TASK_STATUS_NOT_RUN);
    EXPECT_TRUE(task->hasControlServerConnection());
    task->controlConnection = &connection;
    const auto started = std::chrono::steady_clock::now();
    task->runTask();
    // Below the 5 s time-out of the cases that end early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, tervane::testing::scaled(3s, 4s));

    EXPECT_EQ(task->status, c.taskStatus);
    const auto result = task->getResult();
    const auto& tcp = asTcp(result);
    EXPECT_EQ(tcp.status, c.status);
    EXPECT_EQ(tcp.qos_test_uid, "101");
    EXPECT_EQ(tcp.objective_id, 101u);
    EXPECT_EQ(tcp.tcp_result_out, c.status == "OK" ? "OK" : "");
    EXPECT_EQ(tcp.tcp_result_out_response, c.response);
    EXPECT_EQ(tcp.tcp_objective_out_port, c.status == "OK" ? std::stoi(configuration->out_port) : 0);
    EXPECT_EQ(tcp.tcp_objective_in_port, 0);
    EXPECT_TRUE(tcp.tcp_result_in.empty() && tcp.tcp_result_in_response.empty());

    // A silent server's task may end before the peer has logged the request line it read.
    ASSERT_TRUE(peer.waitForEvents(EventKind::Request, 1, 5000ms));
    const auto requests = peer.events(EventKind::Request);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "TCPTEST OUT " + configuration->out_port + " +ID101");
    if (c.echoed) {
        ASSERT_TRUE(peer.waitForEvents(EventKind::Echo, 1, 5s));
        EXPECT_EQ(peer.events(EventKind::Echo)[0].line, "PING");
    } else {
        EXPECT_TRUE(peer.events(EventKind::Echo).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    TcpTaskTest, TcpTaskOutcome,
    ::testing::Values(
        OutcomeCase{"good_echo", [](QosPeer::Knobs&) {}, "5000000000", TASK_STATUS_OK, "OK", "PING", true},
        OutcomeCase{"echo_in_lower_case", [](QosPeer::Knobs& k) { k.echoAlteration.kind = qp::EchoAlteration::Kind::Lower; },
                    "5000000000", TASK_STATUS_OK, "ERROR", "", true},
        OutcomeCase{"echo_with_a_carriage_return",
                    [](QosPeer::Knobs& k) { k.echoAlteration.kind = qp::EchoAlteration::Kind::AppendCr; }, "5000000000",
                    TASK_STATUS_OK, "ERROR", "", true},
        OutcomeCase{"echo_cut_off",
                    [](QosPeer::Knobs& k) { k.lineFaults[QosPeer::Stage::Echo] = QosPeer::LineFault::CloseMidLine; },
                    "5000000000", TASK_STATUS_OK, "ERROR", "", true},
        // The test connection's read ends with the test's time-out.
        OutcomeCase{"echo_never_comes",
                    [](QosPeer::Knobs& k) { k.lineFaults[QosPeer::Stage::Echo] = QosPeer::LineFault::Stall; },
                    "500000000", TASK_STATUS_OK, "ERROR", "", true},
        OutcomeCase{"request_refused", [](QosPeer::Knobs& k) { k.refuse.push_back(qp::RequestSelector{"101", {}}); },
                    "5000000000", TASK_STATUS_ERROR, "ERROR", "", false},
        OutcomeCase{"server_silent", [](QosPeer::Knobs& k) { k.neverAnswer.push_back(qp::RequestSelector{"101", {}}); },
                    "300000000", TASK_STATUS_TIMEOUT, "ERROR", "", false}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST(TcpTaskTest, ConfigurationErrorsSendNothing) {
    QosPeer peer;
    QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
    ASSERT_TRUE(connection.connect());

    auto withoutOutPort = configurationFor("7");
    withoutOutPort->out_port.clear();
    withoutOutPort->in_port = "5000";
    NonTransparentProxyTaskConfiguration otherKind;
    struct Case {
        const char* name;
        TaskConfiguration* configuration;
        std::string error;
    };
    const Case cases[] = {
        {"no configuration", nullptr, "No configuration provided"},
        {"another test's configuration", &otherKind, "Configuration is not a Tcp Task configuration"},
        {"only an incoming port", withoutOutPort.get(), "out_port is not configured, in_port is not supported yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpTask task;
        task.configure(c.configuration);
        task.controlConnection = &connection;
        try {
            task.doRunTask();
            ADD_FAILURE() << "no exception";
        } catch (const TaskException& e) {
            EXPECT_STREQ(e.what(), c.error.c_str());
        }
    }
    EXPECT_FALSE(TcpTask::canHandleTestRequest(nullptr));
    EXPECT_FALSE(TcpTask::canHandleTestRequest(&otherKind));
    EXPECT_TRUE(TcpTask::canHandleTestRequest(withoutOutPort.get()));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer.events(EventKind::Request).empty());
}

TEST(TcpTaskTest, ZeroTimeOutSendsTheCommandAndGivesUpAtOnce) {
    QosPeer peer;
    QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
    ASSERT_TRUE(connection.connect());
    auto configuration = configurationFor("8", "0");
    auto task = TcpTask::createInstance(configuration.get());
    task->controlConnection = &connection;
    try {
        task->doRunTask();
        ADD_FAILURE() << "no exception";
    } catch (const TaskTimeoutException& e) {
        EXPECT_STREQ(e.what(), "Timeout waiting for QoS server result");
    }
    ASSERT_TRUE(peer.waitForEvents(EventKind::Request, 1, 5s));
    // The late answer finds the wait state alive and changes nothing.
    ASSERT_TRUE(peer.waitForEvents(EventKind::Answer, 1, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(asTcp(task->getResult()).status, "ERROR");
}

TEST(TcpTaskTest, TwoTestsAtOnceOverOneConnectionEachGetTheirOwnAnswer) {
    QosPeer::Options options;
    // The first test's answer comes after the second's.
    options.knobs.answerDelays.emplace_back(qp::RequestSelector{"21", {}}, 300ms);
    options.knobs.refuse.push_back(qp::RequestSelector{"22", {}});
    QosPeer peer(options);
    QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
    ASSERT_TRUE(connection.connect());

    auto first = configurationFor("21");
    auto second = configurationFor("22");
    auto accepted = TcpTask::createInstance(first.get());
    auto refused = TcpTask::createInstance(second.get());
    accepted->controlConnection = &connection;
    refused->controlConnection = &connection;
    std::thread one([&] { accepted->runTask(); });
    std::thread two([&] { refused->runTask(); });
    one.join();
    two.join();

    EXPECT_EQ(accepted->status, TASK_STATUS_OK);
    EXPECT_EQ(asTcp(accepted->getResult()).tcp_result_out_response, "PING");
    EXPECT_EQ(refused->status, TASK_STATUS_ERROR);
    EXPECT_EQ(asTcp(refused->getResult()).status, "ERROR");
    const auto answers = peer.events(EventKind::Answer);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].id, "22");
}

TEST(TcpTaskTest, LogsTheAnswerAndTheEnd) {
    ScopedLogCapture log("TcpTask");
    QosPeer peer;
    QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
    ASSERT_TRUE(connection.connect());
    auto configuration = configurationFor("31");
    auto task = TcpTask::createInstance(configuration.get());
    task->controlConnection = &connection;
    task->runTask();
    EXPECT_TRUE(log->has(Poco::Message::PRIO_DEBUG, "[31] have out_port " + configuration->out_port));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_DEBUG, "[31] Response from qos service: OK (id: 31)"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION, "Ending TCP with qos uid 31"));
}

}  // namespace
