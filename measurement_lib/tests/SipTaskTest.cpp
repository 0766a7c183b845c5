// The SIP test against the QoS peer over real loopback sockets: the control
// connection asks for the SIP peer, each iteration plays one call on it. The
// peer's knobs make it ring late or never, refuse the call or the hang-up,
// answer badly, or keep the control answer back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QosControlConnection.h"
#include "json/TaskResultJson.h"
#include "peers/QosPeer.h"
#include "support/FreePort.h"
#include "support/QosTaskRun.h"
#include "support/RecordingChannel.h"
#include "support/TimeFactor.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/SipTask.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::QosPeer;
using tervane::testing::ScopedLogCapture;
using EventKind = QosPeer::EventKind;
using Behaviour = tervane::testing::qos_peer::SipBehaviour;
namespace qp = tervane::testing::qos_peer;

namespace {

const std::string uid = "71";
const std::string tokenLine = qp::makeTokenLine("0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10");

std::unique_ptr<SipTaskConfiguration> configurationFor(const std::string& count, const std::string& timeout,
                                                       const std::string& callDuration = "50000000") {
    auto configuration = std::make_unique<SipTaskConfiguration>();
    configuration->qostest = "SIP";
    configuration->qos_test_uid = uid;
    configuration->timeout = timeout;
    configuration->server_addr = "127.0.0.1";
    configuration->port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange());
    configuration->count = count;
    configuration->from = "alice";
    configuration->to = "bob";
    configuration->call_duration = callDuration;
    return configuration;
}

const SipTaskResult& asSip(const std::unique_ptr<TaskResult>& result) {
    return dynamic_cast<const SipTaskResult&>(*result);
}

struct Run {
    std::unique_ptr<SipTask> task;
    std::unique_ptr<TaskResult> result;
    std::chrono::steady_clock::duration took{};
};

Run runAgainst(std::uint16_t controlPort, SipTaskConfiguration& configuration) {
    auto done = tervane::testing::runQosTask<SipTask>(controlPort, tokenLine, configuration);
    Run run{std::move(done.task), nullptr, done.took};
    run.result = run.task->getResult();
    return run;
}

// The peer's events and the task's log lines, one a line: what a failed expectation shows.
std::string whatHappened(const QosPeer& peer, const ScopedLogCapture& log) {
    std::string text;
    for (const auto& event : peer.events()) {
        text += QosPeer::eventJson(event) + "\n";
    }
    for (const auto& line : log.texts()) {
        text += line + "\n";
    }
    return text;
}

struct OutcomeCase {
    const char* name;
    std::function<void(QosPeer::Knobs&)> knobs;
    std::string count;
    std::string timeout;
    std::string callDuration;
    int32_t status;
    float cssr;  // calls set up (rung) per configured call
    float ccsr;  // calls completed per configured call
    std::size_t commands;  // SIPTEST requests the peer read
    std::chrono::milliseconds atMost;
    // A time-out that a call must outlast is room for it (and the bound moves with it), kept
    // below the 5 s the late ringing or the long call would take.
    bool timeoutIsRoom = false;
};

std::ostream& operator<<(std::ostream& out, const OutcomeCase& c) { return out << c.name; }

const auto noKnobs = [](QosPeer::Knobs&) {};

std::vector<OutcomeCase> outcomeCases() {
    return {
        {"one call", noKnobs, "1", "3000000000", "50000000", TASK_STATUS_OK, 1, 1, 1, 3s},
        {"three calls", noKnobs, "3", "3000000000", "50000000", TASK_STATUS_OK, 1, 1, 3, 5s},
        {"hang-up refused twice", [](QosPeer::Knobs& k) { k.sip.refusal = Behaviour::Refusal::Bye; }, "2",
         "3000000000", "50000000", TASK_STATUS_OK, 1, 0, 2, 4s},
        {"second command refused: one third",
         [](QosPeer::Knobs& k) { k.refuse.push_back({uid, {2}}); }, "3", "3000000000", "50000000",
         TASK_STATUS_ERROR, 1.0f / 3, 1.0f / 3, 2, 4s},
        {"call refused", [](QosPeer::Knobs& k) { k.sip.refusal = Behaviour::Refusal::Invite; }, "2", "3000000000",
         "50000000", TASK_STATUS_ERROR, 0, 0, 1, 3s},
        {"ringing before trying", [](QosPeer::Knobs& k) { k.sip.badAnswer = Behaviour::BadAnswer::RingingFirst; },
         "1", "3000000000", "50000000", TASK_STATUS_ERROR, 0, 0, 1, 3s},
        {"trying in the wrong case", [](QosPeer::Knobs& k) { k.sip.badAnswer = Behaviour::BadAnswer::WrongCase; },
         "1", "3000000000", "50000000", TASK_STATUS_ERROR, 0, 0, 1, 3s},
        {"trying without its word", [](QosPeer::Knobs& k) { k.sip.badAnswer = Behaviour::BadAnswer::Short; }, "1",
         "3000000000", "50000000", TASK_STATUS_ERROR, 0, 0, 1, 3s},
        {"ringing late but in time",
         [](QosPeer::Knobs& k) {
             k.sip.ringing = Behaviour::Ringing::Late;
             k.sip.ringingDelay = 200ms;
         },
         "1", "3000000000", "50000000", TASK_STATUS_OK, 1, 1, 1, 3s},
        {"ringing past the time-out",
         [](QosPeer::Knobs& k) {
             k.sip.ringing = Behaviour::Ringing::Late;
             k.sip.ringingDelay = 5000ms;
         },
         "2", "500000000", "50000000", TASK_STATUS_TIMEOUT, 0, 0, 1, 2s},
        {"ringing never comes", [](QosPeer::Knobs& k) { k.sip.ringing = Behaviour::Ringing::Missing; }, "1",
         "500000000", "50000000", TASK_STATUS_TIMEOUT, 0, 0, 1, 2s},
        {"second of three calls rings too late",
         [](QosPeer::Knobs& k) {
             k.sip.ringing = Behaviour::Ringing::Late;
             k.sip.ringingDelay = 5000ms;
             k.sip.calls = {2};
         },
         "3", "1000000000", "50000000", TASK_STATUS_TIMEOUT, 1.0f / 3, 1.0f / 3, 2, 4s, true},
        {"call outlasts the time-out", noKnobs, "1", "500000000", "5000000000", TASK_STATUS_TIMEOUT, 1, 0, 1, 2s,
         true},
        {"control server never answers", [](QosPeer::Knobs& k) { k.neverAnswer.push_back({uid, {}}); }, "2",
         "300000000", "50000000", TASK_STATUS_TIMEOUT, 0, 0, 1, 2s},
        {"no time at all", noKnobs, "1", "0", "50000000", TASK_STATUS_TIMEOUT, 0, 0, 1, 2s},
        {"no calls", noKnobs, "0", "3000000000", "50000000", TASK_STATUS_OK, 0, 0, 0, 1s},
        {"call duration that is no number", noKnobs, "2", "3000000000", "soon", TASK_STATUS_ERROR, 0.5f, 0, 1, 3s},
    };
}

class SipOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SipOutcome, RatesAndStatus) {
    const auto& c = GetParam();
    QosPeer peer;
    peer.updateKnobs(c.knobs);
    std::string timeout = c.timeout;
    auto atMost = c.atMost;
    if (c.timeoutIsRoom) {
        const std::chrono::nanoseconds asked(std::stoll(c.timeout));
        const auto given = std::max<std::chrono::nanoseconds>(asked, tervane::testing::scaled(asked, 1500ms));
        timeout = std::to_string(given.count());
        atMost += std::chrono::duration_cast<std::chrono::milliseconds>(given - asked);
    }
    auto configuration = configurationFor(c.count, timeout, c.callDuration);
    const auto run = runAgainst(peer.port(), *configuration);

    EXPECT_EQ(run.task->status, c.status);
    EXPECT_LT(run.took, atMost);
    const auto& sip = asSip(run.result);
    EXPECT_EQ(sip.status, taskStatusText(c.status));
    EXPECT_EQ(sip.sip_result, sip.status);
    EXPECT_EQ(sip.qos_test_uid, uid);
    EXPECT_EQ(sip.objective_id, 71u);
    EXPECT_FLOAT_EQ(sip.sip_result_cssr, c.cssr);
    EXPECT_FLOAT_EQ(sip.sip_result_ccsr, c.ccsr);
    EXPECT_FLOAT_EQ(sip.sip_result_dcr, 1.0f - c.ccsr);
    EXPECT_EQ(sip.sip_objective_port, configuration->port);
    EXPECT_EQ(sip.sip_objective_count, c.count);
    EXPECT_EQ(sip.sip_objective_from, "alice");
    EXPECT_EQ(sip.sip_objective_to, "bob");
    EXPECT_EQ(sip.sip_objective_via, "");
    EXPECT_EQ(sip.sip_objective_call_duration, c.callDuration);

    if (c.commands > 0) {
        EXPECT_TRUE(peer.waitForEvents(EventKind::Request, c.commands, 2s));
    }
    std::size_t commands = 0;
    for (const auto& request : peer.events(EventKind::Request)) {
        EXPECT_EQ(request.line, "SIPTEST " + configuration->port + " +ID" + uid);
        ++commands;
    }
    EXPECT_EQ(commands, c.commands);
}

INSTANTIATE_TEST_SUITE_P(AgainstTheQosPeer, SipOutcome, ::testing::ValuesIn(outcomeCases()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(SipTask, OneThirdIsWrittenAsTheSinglePrecisionValue) {
    QosPeer peer;
    peer.updateKnobs([](QosPeer::Knobs& k) { k.refuse.push_back({uid, {2}}); });
    auto configuration = configurationFor("3", "3000000000");
    const ScopedLogCapture log("SipTask");
    const auto run = runAgainst(peer.port(), *configuration);
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION, "[71] SIP test iteration: 2"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION, "[71] running next iteration 1, will timeout in 3000000000"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION,
                         "[71] previous test iteration was error or timeout, aborting whole task"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_INFORMATION, "Ending SIP with qos uid 71"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_DEBUG, "[71] Sip test response #2: RINGING"));
    EXPECT_TRUE(log->has(Poco::Message::PRIO_DEBUG, "[71] Response from qos service: ERR (id: 71)"));
    const auto json = boost::json::value_from(asSip(run.result)).as_object();
    EXPECT_EQ(json.at("sip_result_cssr").as_double(), 0.3333333432674408);
    EXPECT_EQ(json.at("sip_result_ccsr").as_double(), 0.3333333432674408);
    EXPECT_EQ(json.at("sip_result_dcr").as_double(), 0.6666666269302368);
    EXPECT_EQ(json.at("sip_result").as_string(), "ERROR");
    EXPECT_EQ(json.at("status").as_string(), "ERROR");
}

TEST(SipTask, TheCallCarriesTheConfiguredHeaders) {
    struct Case {
        const char* name;
        std::string via;
        std::string expectedVia;
    };
    for (const Case& c : {Case{"empty via", "", "alice"}, Case{"via", "proxy.example", "proxy.example"}}) {
        SCOPED_TRACE(c.name);
        QosPeer peer;
        auto configuration = configurationFor("1", "3000000000");
        configuration->via = c.via;
        const ScopedLogCapture log("SipTask");
        const auto run = runAgainst(peer.port(), *configuration);
        EXPECT_EQ(run.task->status, TASK_STATUS_OK) << whatHappened(peer, log);
        // The peer records a message once its answer has gone out, so the hang-up's record may
        // come after the task has read the answer and ended.
        ASSERT_TRUE(peer.waitForEvents(EventKind::Sip, 2, 5000ms));
        const auto calls = peer.events(EventKind::Sip);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].line, "INVITE bob SIP/2.0\nFROM: alice\nTO: bob\nVIA: " + c.expectedVia + "\nContent-Length: 0");
        EXPECT_EQ(calls[0].answer, "SIP/2.0 100 TRYING|SIP/2.0 180 RINGING");
        EXPECT_EQ(calls[1].line, "BYE bob SIP/2.0\nFROM: alice\nTO: bob\nVIA: " + c.expectedVia + "\nContent-Length: 0");
        EXPECT_EQ(calls[1].answer, "SIP/2.0 200 OK");
        EXPECT_EQ(calls[0].port, std::stoi(configuration->port));
        ASSERT_NE(run.task->sipConnection, nullptr);
        EXPECT_EQ(run.task->sipConnection->debugStr(), "sip_71_127.0.0.1:" + configuration->port);
        EXPECT_EQ(run.task->ringingCount, 1u);
        EXPECT_EQ(run.task->okCount, 1u);
    }
}

TEST(SipTask, NoSipConnectionWithoutTime) {
    QosPeer peer;
    auto configuration = configurationFor("1", "0");
    const auto run = runAgainst(peer.port(), *configuration);
    EXPECT_EQ(run.task->status, TASK_STATUS_TIMEOUT);
    EXPECT_EQ(run.task->sipConnection, nullptr);
    EXPECT_TRUE(peer.waitForEvents(EventKind::Request, 1, 2s));
    EXPECT_TRUE(peer.events(EventKind::Sip).empty());
}

// A control server for one connection that agrees to every request ("OK"),
// whatever it asks for: what the QoS peer, which checks its requests, cannot
// be made to do.
class AgreeingControlServer {
public:
    AgreeingControlServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~AgreeingControlServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    bool readable(int fd) {
        while (!stop_) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) > 0) return true;
        }
        return false;
    }
    static void send(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    void serve() {
        if (!readable(listener_)) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        send(fd, "hello\nsend token\n");
        std::string pending;
        bool tokenSeen = false;
        char buffer[1024];
        while (readable(fd)) {
            const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!tokenSeen) {
                    tokenSeen = true;
                    send(fd, "OK\nready\n");
                } else if (const auto tag = line.find(" +ID"); tag != std::string::npos) {
                    send(fd, "OK" + line.substr(tag) + "\n");
                } else {
                    send(fd, "OK\n");
                }
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(SipTask, PortThatIsNoNumberIsAnError) {
    // The control server agrees to any port; the test then cannot connect, and ends with the
    // error rather than at its time-out.
    for (const std::string port : {"sip", "99999", "-1"}) {
        SCOPED_TRACE(port);
        AgreeingControlServer server;
        auto configuration = configurationFor("2", "5000000000");
        configuration->port = port;
        const auto run = runAgainst(server.port(), *configuration);
        EXPECT_EQ(run.task->status, TASK_STATUS_ERROR);
        EXPECT_EQ(run.task->sipConnection, nullptr);
        EXPECT_EQ(asSip(run.result).sip_result, "ERROR");
        // The time-out (5 s) would end it otherwise.
        EXPECT_LT(run.took, tervane::testing::scaled(2s, 4s));
    }
}

TEST(SipTask, ConnectionRefusedIsAnError) {
    QosPeer peer;
    auto configuration = configurationFor("1", "2000000000");
    // The peer listens on the address the control connection came in on only.
    configuration->server_addr = "127.0.0.2";
    const auto run = runAgainst(peer.port(), *configuration);
    EXPECT_EQ(run.task->status, TASK_STATUS_ERROR);
    EXPECT_FLOAT_EQ(asSip(run.result).sip_result_cssr, 0);
    // The time-out (2 s) would end it otherwise.
    EXPECT_LT(run.took, tervane::testing::scaled(1s, 1800ms));
}

TEST(SipTask, FactoryShapeAndConfigurationErrors) {
    SipTaskConfiguration configuration;
    EXPECT_EQ(configuration.call_duration, "3000000000");
    EXPECT_TRUE(SipTask::canHandleTestRequest(&configuration));
    EXPECT_FALSE(SipTask::canHandleTestRequest(nullptr));
    TcpTaskConfiguration other;
    EXPECT_FALSE(SipTask::canHandleTestRequest(&other));
    auto task = SipTask::createInstance(&configuration);
    EXPECT_EQ(task->name(), "SIP");
    EXPECT_EQ(task->status, TASK_STATUS_NOT_RUN);
    EXPECT_TRUE(task->hasControlServerConnection());
    EXPECT_EQ(task->ringingCount, 0u);
    EXPECT_EQ(task->okCount, 0u);
    EXPECT_EQ(task->sipConnection, nullptr);

    struct Case {
        const char* name;
        std::function<void(SipTaskConfiguration&)> change;
        const char* message;  // nullptr: not a TaskException
    };
    const Case cases[] = {
        {"no server address", [](SipTaskConfiguration& c) { c.server_addr.clear(); },
         "No server_addr, port or count provided"},
        {"no port", [](SipTaskConfiguration& c) { c.port.clear(); }, "No server_addr, port or count provided"},
        {"no count", [](SipTaskConfiguration& c) { c.count.clear(); }, "No server_addr, port or count provided"},
        {"count that is no number", [](SipTaskConfiguration& c) { c.count = "many"; }, nullptr},
        {"negative count", [](SipTaskConfiguration& c) { c.count = "-1"; }, nullptr},
        {"time-out that is no number", [](SipTaskConfiguration& c) { c.timeout = "later"; }, nullptr},
    };
    QosPeer peer;
    QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
    ASSERT_TRUE(connection.connect());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sip = configurationFor("1", "1000000000");
        c.change(*sip);
        auto failing = SipTask::createInstance(sip.get());
        failing->controlConnection = &connection;
        try {
            failing->doRunTask();
            ADD_FAILURE() << "ran";
        } catch (const TaskException& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::logic_error& e) {
            EXPECT_EQ(c.message, nullptr) << e.what();
        }
    }
    EXPECT_TRUE(peer.events(EventKind::Request).empty());

    SipTask unconfigured;
    try {
        unconfigured.doRunTask();
        ADD_FAILURE() << "ran";
    } catch (const TaskException& e) {
        EXPECT_STREQ(e.what(), "No configuration provided");
    }
    SipTask wrongType;
    wrongType.configure(&other);
    try {
        wrongType.doRunTask();
        ADD_FAILURE() << "ran";
    } catch (const TaskException& e) {
        EXPECT_STREQ(e.what(), "Configuration is not a SIP Task configuration");
    }
    // Without a control connection the task is not run at all.
    auto lonely = SipTask::createInstance(&configuration);
    lonely->runTask();
    EXPECT_EQ(lonely->status, TASK_STATUS_ERROR);
}

}  // namespace
