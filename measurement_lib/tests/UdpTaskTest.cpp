// The UDP port test against the QoS peer over real loopback sockets: the
// control connection asks for the port and the report, the UDP stream carries
// the datagrams and their echoes.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "QosControlConnection.h"
#include "peers/QosPeer.h"
#include "support/FreePort.h"
#include "support/QosTaskRun.h"
#include "support/TimeFactor.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/UdpTask.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::QosPeer;
using EventKind = QosPeer::EventKind;
namespace qp = tervane::testing::qos_peer;

namespace {

const std::string agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
const std::string tokenLine = qp::makeTokenLine(agentUuid);

std::unique_ptr<UdpTaskConfiguration> configurationFor(const std::string& packets, const std::string& delay,
                                                       const std::string& timeout) {
    auto configuration = std::make_unique<UdpTaskConfiguration>();
    configuration->qostest = "UDP";
    configuration->qos_test_uid = "201";
    configuration->timeout = timeout;
    configuration->server_addr = "127.0.0.1";
    configuration->agent_uuid = agentUuid;
    configuration->out_port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM));
    configuration->out_num_packets = packets;
    configuration->delay = delay;
    return configuration;
}

const UdpTaskResult& asUdp(const std::unique_ptr<TaskResult>& result) {
    return dynamic_cast<const UdpTaskResult&>(*result);
}

tervane::testing::QosTaskRun<UdpTask> run(QosPeer& peer, UdpTaskConfiguration& configuration) {
    return tervane::testing::runQosTask<UdpTask>(peer.port(), tokenLine, configuration);
}

struct OutcomeCase {
    const char* name;
    std::function<void(QosPeer::Knobs&)> knobs;
    std::string packets;
    std::string timeout;
    int32_t taskStatus;
    std::string status;              // of the result
    std::uint64_t reported;          // udp_result_out_num_packets
    std::vector<unsigned> missing;   // sequence numbers without an echo
    std::uint64_t lossPercent;
    std::size_t requests;            // commands the peer read
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class UdpTaskOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(UdpTaskOutcome, OfOneTest) {
    const auto& c = GetParam();
    QosPeer peer;
    peer.updateKnobs(c.knobs);
    auto configuration = configurationFor(c.packets, "5000000", c.timeout);
    const auto r = run(peer, *configuration);
    EXPECT_LT(r.took, std::chrono::nanoseconds(std::stoll(c.timeout)) * 2 + tervane::testing::scaled(1s));

    EXPECT_EQ(r.task->status, c.taskStatus);
    const auto result = r.task->getResult();
    const auto& udp = asUdp(result);
    EXPECT_EQ(udp.status, c.status);
    EXPECT_EQ(udp.qos_test_uid, "201");
    const std::uint64_t sent = std::stoull(c.packets);
    EXPECT_EQ(udp.udp_objective_out_num_packets, sent);
    EXPECT_EQ(udp.udp_objective_out_port, std::stoul(configuration->out_port));
    EXPECT_EQ(udp.udp_objective_delay, 5000000u);
    EXPECT_EQ(udp.udp_objective_timeout, std::stoull(c.timeout));
    if (c.status == "OK") {
        EXPECT_EQ(udp.udp_result_out_num_packets, c.reported);
        EXPECT_EQ(udp.udp_result_out_response_num_packets, sent - c.missing.size());
        EXPECT_EQ(udp.udp_result_out_packet_loss_rate, c.lossPercent);
        ASSERT_EQ(udp.udp_result_out_rtts.size(), sent - c.missing.size());
        std::uint64_t sum = 0;
        for (unsigned i = 0; i < sent; ++i) {
            const bool lost = std::find(c.missing.begin(), c.missing.end(), i) != c.missing.end();
            const auto it = udp.udp_result_out_rtts.find(std::to_string(i));
            ASSERT_EQ(it == udp.udp_result_out_rtts.end(), lost) << "datagram " << i;
            if (!lost) {
                EXPECT_GT(it->second, 0u);
                EXPECT_LT(it->second, 2000000000u);
                sum += it->second;
            }
        }
        EXPECT_EQ(udp.udp_result_out_rtt_avg_ns, sum / udp.udp_result_out_rtts.size());
    } else {
        EXPECT_EQ(udp.udp_result_out_num_packets, 0u);
        EXPECT_TRUE(udp.udp_result_out_rtts.empty());
    }

    // A request that is never answered may be logged after the task has given up on it.
    ASSERT_TRUE(peer.waitForEvents(EventKind::Request, c.requests, 5000ms));
    const auto requests = peer.events(EventKind::Request);
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[0].line, "UDPTEST OUT " + configuration->out_port + " " + c.packets + " +ID201");
    if (c.requests > 1) {
        EXPECT_EQ(requests[1].line, "GET UDPRESULT OUT " + configuration->out_port + " +ID201");
    }
}

const std::vector<unsigned> none;

INSTANTIATE_TEST_SUITE_P(
    UdpTaskTest, UdpTaskOutcome,
    ::testing::Values(
        OutcomeCase{"ten_echoed", [](QosPeer::Knobs&) {}, "10", "3000000000", TASK_STATUS_OK, "OK", 10, none, 0, 2},
        // The index byte repeats after 255; the full sequence numbers do not.
        OutcomeCase{"three_hundred_echoed", [](QosPeer::Knobs&) {}, "300", "5000000000", TASK_STATUS_OK, "OK", 300,
                    none, 0, 2},
        OutcomeCase{"reordered_echoes", [](QosPeer::Knobs& k) { k.udpEcho.reorder = {2, 6}; }, "10", "3000000000",
                    TASK_STATUS_OK, "OK", 10, none, 0, 2},
        // The copy makes up the count; the loss shows the echo that never came.
        OutcomeCase{"one_dropped_one_doubled",
                    [](QosPeer::Knobs& k) {
                        k.udpEcho.drop = {3};
                        k.udpEcho.duplicate = {5};
                    },
                    "10", "3000000000", TASK_STATUS_OK, "OK", 10, {3}, 10, 2},
        // Late echoes count as long as the test still waits for them.
        OutcomeCase{"echoes_late_but_within_the_time_out",
                    [](QosPeer::Knobs& k) { k.udpEcho.delay = 300ms; }, "10", "3000000000", TASK_STATUS_OK, "OK",
                    10, none, 0, 2},
        OutcomeCase{"report_refused",
                    [](QosPeer::Knobs& k) { k.refuseCommands.insert(qp::CommandKind::UdpResultOut); }, "10",
                    "3000000000", TASK_STATUS_OK, "OK", UdpTask::NO_REPORTED_COUNT, none, 0, 2},
        OutcomeCase{"one_dropped", [](QosPeer::Knobs& k) { k.udpEcho.drop = {3}; }, "10", "500000000",
                    TASK_STATUS_TIMEOUT, "ERROR", 0, none, 0, 1},
        OutcomeCase{"test_refused", [](QosPeer::Knobs& k) { k.refuse.push_back(qp::RequestSelector{"201", {}}); },
                    "10", "300000000", TASK_STATUS_TIMEOUT, "ERROR", 0, none, 0, 1},
        OutcomeCase{"report_never_answered",
                    [](QosPeer::Knobs& k) { k.neverAnswer.push_back(qp::RequestSelector{"201", {2}}); }, "10",
                    "500000000", TASK_STATUS_TIMEOUT, "ERROR", 0, none, 0, 2},
        OutcomeCase{"no_datagrams_asked", [](QosPeer::Knobs&) {}, "0", "300000000", TASK_STATUS_TIMEOUT, "ERROR", 0,
                    none, 0, 1}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST(UdpTaskTest, TimeOutWhileSendingStopsTheSenderBeforeTheTestEnds) {
    QosPeer peer;
    // Four seconds of datagrams against a time-out of 300 ms.
    auto configuration = configurationFor("200", "20000000", "300000000");
    const auto r = run(peer, *configuration);
    EXPECT_EQ(r.task->status, TASK_STATUS_TIMEOUT);
    // The datagrams sent to their end would take four seconds.
    EXPECT_LT(r.took, 300ms + tervane::testing::scaled(1700ms, 3s));
    ASSERT_EQ(peer.udpTests().size(), 1u);
    const auto receivedAtTheEnd = peer.udpTests()[0].received;
    EXPECT_GT(receivedAtTheEnd, 0u);
    EXPECT_LT(receivedAtTheEnd, 200u);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(peer.udpTests()[0].received, receivedAtTheEnd + 1) << "the sender went on after the test had ended";
    EXPECT_EQ(asUdp(r.task->getResult()).status, "ERROR");
}

TEST(UdpTaskTest, AcceptanceThatComesAfterTheTaskIsGoneSendsNothing) {
    QosPeer peer;
    peer.updateKnobs([](QosPeer::Knobs& k) { k.answerDelays.push_back({qp::RequestSelector{"201", {}}, 400ms}); });
    auto configuration = configurationFor("10", "1000000", "100000000");
    auto r = run(peer, *configuration);
    EXPECT_EQ(r.task->status, TASK_STATUS_TIMEOUT);
    // Task and configuration are gone when "OK" arrives; the connection stays.
    r.task.reset();
    configuration.reset();
    ASSERT_TRUE(peer.waitForEvents(EventKind::Answer, 1, 5s));
    std::this_thread::sleep_for(300ms);
    const auto tests = peer.udpTests();
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0].received, 0u);
}

TEST(UdpTaskTest, EmptyPortOrCountSendsNothingAndReportsTheObjectives) {
    QosPeer peer;
    for (const char* empty : {"out_port", "out_num_packets"}) {
        SCOPED_TRACE(empty);
        auto configuration = configurationFor("10", "", "3000000000");
        (std::string(empty) == "out_port" ? configuration->out_port : configuration->out_num_packets).clear();
        const auto r = run(peer, *configuration);
        EXPECT_EQ(r.task->status, TASK_STATUS_OK);
        const auto result = r.task->getResult();
        const auto& udp = asUdp(result);
        EXPECT_EQ(udp.status, "ERROR");
        EXPECT_EQ(udp.udp_objective_delay, 100000000u) << "an empty delay is 100 ms";
        EXPECT_EQ(udp.udp_objective_timeout, 3000000000u);
        EXPECT_EQ(udp.udp_objective_out_num_packets, configuration->out_num_packets.empty() ? 0u : 10u);
        EXPECT_EQ(udp.udp_objective_out_port,
                  configuration->out_port.empty() ? 0u : std::stoul(configuration->out_port));
        EXPECT_EQ(udp.udp_result_out_response_num_packets, 0u);
    }
    EXPECT_TRUE(peer.events(EventKind::Request).empty());
}

TEST(UdpTaskTest, ConfigurationErrors) {
    EXPECT_FALSE(UdpTask::canHandleTestRequest(nullptr));
    TcpTaskConfiguration otherKind;
    EXPECT_FALSE(UdpTask::canHandleTestRequest(&otherKind));
    UdpTaskConfiguration udp;
    EXPECT_TRUE(UdpTask::canHandleTestRequest(&udp));
    const auto task = UdpTask::createInstance(&udp);
    EXPECT_EQ(task->name(), "UDP");
    EXPECT_EQ(task->status, TASK_STATUS_NOT_RUN);
    EXPECT_TRUE(task->hasControlServerConnection());

    struct Case {
        const char* name;
        TaskConfiguration* configuration;
        std::string error;
    };
    for (const Case& c : {Case{"no configuration", nullptr, "No configuration provided"},
                          Case{"another test's configuration", &otherKind,
                               "Configuration is not a Udp Task configuration"}}) {
        SCOPED_TRACE(c.name);
        UdpTask failing;
        failing.configure(c.configuration);
        try {
            failing.doRunTask();
            ADD_FAILURE() << "no exception";
        } catch (const TaskException& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(UdpTaskTest, ReportOfTheServer) {
    struct Case {
        const char* name;
        std::string answer;
        std::uint64_t count;
    };
    for (const Case& c : {Case{"received and echoed", "RCV 10 9", 10},
                          Case{"with figures", "RCV 300 298 {\"lost\": 2}", 300},
                          Case{"anywhere in the answer", "result: RCV 7 7", 7},
                          Case{"refused", "ERR", UdpTask::NO_REPORTED_COUNT},
                          Case{"one number", "RCV 10", UdpTask::NO_REPORTED_COUNT}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UdpTask::reportedCountOf(c.answer), c.count);
    }
    EXPECT_THROW(UdpTask::reportedCountOf("RCV  5"), std::invalid_argument);
    EXPECT_THROW(UdpTask::reportedCountOf("RCV 99999999999999999999 0"), std::out_of_range);
}

TEST(UdpTestPayloadTest, LayoutOfTheDatagram) {
    const auto bytes = UdpTestPayload::make(300, agentUuid, 0x0102030405060708ull).encode();
    ASSERT_EQ(bytes.size(), 46u);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[1], 300 % 256);
    EXPECT_EQ(std::string(bytes.begin() + 2, bytes.begin() + 38), agentUuid);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(bytes[38 + i], i + 1);
    }

    struct Case {
        const char* name;
        std::string identifier;
        std::string field;  // the 36 bytes
    };
    for (const Case& c : {Case{"shorter: zero bytes after it", "abc", std::string("abc") + std::string(33, '\0')},
                          Case{"longer: cut", agentUuid + "-and-more", agentUuid}}) {
        SCOPED_TRACE(c.name);
        const auto encoded = UdpTestPayload::make(1, c.identifier, 7).encode();
        EXPECT_EQ(std::string(encoded.begin() + 2, encoded.begin() + 38), c.field);
    }

    const std::string datagram(bytes.begin(), bytes.end());
    const auto decoded = UdpTestPayload::decode(datagram.data(), datagram.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->packetIndex, 44);
    EXPECT_EQ(decoded->sendTime, 0x0102030405060708ull);
    EXPECT_EQ(decoded->clientIdText(), agentUuid);
    EXPECT_FALSE(UdpTestPayload::decode(datagram.data(), 45));
}

}  // namespace
