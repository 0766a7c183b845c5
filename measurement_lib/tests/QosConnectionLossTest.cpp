// The QoS tests that need the QoS control server, once their control
// connection is gone: the server hangs up after its greeting (the opening
// fails) or when the first request arrives. Each test ends at once with an
// error that names the lost connection, long before its time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "QosControlConnection.h"
#include "peers/QosPeer.h"
#include "support/FreePort.h"
#include "support/RecordingChannel.h"
#include "support/TimeFactor.h"
#include "tasks/NonTransparentProxyTask.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/SipTask.h"
#include "tasks/TcpTask.h"
#include "tasks/UdpTask.h"
#include "tasks/VoipTask.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::QosPeer;
using tervane::testing::ScopedLogCapture;
namespace qp = tervane::testing::qos_peer;

namespace {

const std::string tokenLine = qp::makeTokenLine("0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10");
// Far longer than the test may take: waiting it out fails the bound below.
const std::string timeout = "20000000000";

struct Made {
    std::unique_ptr<TaskConfiguration> configuration;
    std::unique_ptr<BaseTask> task;
};

template <class Task, class Configuration>
Made made(std::unique_ptr<Configuration> configuration) {
    configuration->qos_test_uid = "61";
    configuration->timeout = timeout;
    configuration->server_addr = "127.0.0.1";
    auto task = std::make_unique<Task>();
    task->configure(configuration.get());
    return {std::move(configuration), std::move(task)};
}

struct TaskCase {
    const char* name;
    std::function<Made()> make;
    const char* logger;  // where the failure is told
};

const TaskCase taskCases[] = {
    {"non-transparent proxy",
     [] {
         auto c = std::make_unique<NonTransparentProxyTaskConfiguration>();
         c->port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange());
         c->request = "GET / HTTP/1.1";
         return made<NonTransparentProxyTask>(std::move(c));
     },
     "BaseTask"},
    {"SIP",
     [] {
         auto c = std::make_unique<SipTaskConfiguration>();
         c->port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange());
         c->count = "2";
         c->from = "alice";
         c->to = "bob";
         return made<SipTask>(std::move(c));
     },
     "SipTask"},
    {"VoIP",
     [] {
         auto c = std::make_unique<VoipTaskConfiguration>();
         c->out_port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM));
         return made<VoipTask>(std::move(c));
     },
     "BaseTask"},
    {"TCP port",
     [] {
         auto c = std::make_unique<TcpTaskConfiguration>();
         c->out_port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange());
         return made<TcpTask>(std::move(c));
     },
     "BaseTask"},
    {"UDP port",
     [] {
         auto c = std::make_unique<UdpTaskConfiguration>();
         c->out_port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM));
         c->out_num_packets = "5";
         c->delay = "10000000";
         return made<UdpTask>(std::move(c));
     },
     "BaseTask"},
};

struct LossCase {
    const char* name;
    QosPeer::Stage stage;  // closed in place of this line
    bool opens;            // the opening exchange still succeeds
    const char* reason;    // the start of the reason told
};

const LossCase lossCases[] = {
    {"closed after the greeting", QosPeer::Stage::TokenAnswer, false, "QoS control connection could not be opened"},
    {"closed at the first request", QosPeer::Stage::Answer, true, "QoS control connection lost: "},
};

TEST(QosConnectionLossTest, EveryTestEndsAtOnceNamingTheLostConnection) {
    for (const LossCase& loss : lossCases) {
        for (const TaskCase& c : taskCases) {
            SCOPED_TRACE(std::string(c.name) + ", " + loss.name);
            QosPeer peer;
            peer.updateKnobs([&](QosPeer::Knobs& k) { k.lineFaults[loss.stage] = QosPeer::LineFault::Close; });
            QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
            EXPECT_EQ(connection.connect(), loss.opens);

            Made m = c.make();
            m.task->controlConnection = &connection;
            const ScopedLogCapture log(c.logger);
            const auto started = std::chrono::steady_clock::now();
            m.task->runTask();
            // Below the tests' 5 s time-out, which a test waiting on the lost connection runs into.
            EXPECT_LT(std::chrono::steady_clock::now() - started, tervane::testing::scaled(3s, 4s));
            EXPECT_EQ(taskStatusText(m.task->status), std::string("ERROR"));
            EXPECT_TRUE(log->containsSubstring(loss.reason)) << ::testing::PrintToString(log.texts());
            ASSERT_TRUE(connection.lostReason());
            EXPECT_EQ(connection.lostReason()->rfind(loss.reason, 0), 0u) << *connection.lostReason();
        }
    }
}

}  // namespace
