// The QoS control connection over real loopback sockets: against the QoS peer
// for the protocol, against a scripted server for the lines the peer never sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QosControlConnection.h"
#include "peers/QosPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/RecordingChannel.h"
#include "support/ScriptedTcpServer.h"
#include "support/TimeFactor.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::QosPeer;
using tervane::testing::ScopedLogCapture;
using tervane::testing::ScriptedTcpServer;
using tervane::testing::TrustedTestCertificates;
using EventKind = QosPeer::EventKind;
using After = ScriptedTcpServer::After;
namespace qp = tervane::testing::qos_peer;

namespace {

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

const std::string agentUuid = "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10";
const std::string tokenLine = qp::makeTokenLine(agentUuid);
// The lines of an opening exchange that succeeds, as a server sends them.
const std::string goodOpening = "hello\nsend token\nOK\nready\nOK\n";

// The answers the callbacks got, with the thread each ran on. Shared with the
// callbacks, which may run after the connection is gone.
struct Answers {
    struct Answer {
        std::string callback;
        std::string text;
        std::string id;
        std::thread::id thread;
    };

    QosControlConnection::Callback callback(const std::string& name) {
        return [self = shared(), name](std::string text, std::string id) {
            std::lock_guard lock(self->mutex);
            self->answers.push_back({name, std::move(text), std::move(id), std::this_thread::get_id()});
            self->changed.notify_all();
        };
    }
    // Records the reason as the text, with the id "lost".
    QosControlConnection::LostCallback lost(const std::string& name) {
        return [self = shared(), name](std::string reason) {
            std::lock_guard lock(self->mutex);
            self->answers.push_back({name, std::move(reason), "lost", std::this_thread::get_id()});
            self->changed.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds bound = 5000ms) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, tervane::testing::scaled(bound), [&] { return answers.size() >= count; });
    }
    std::vector<Answer> all() {
        std::lock_guard lock(mutex);
        return answers;
    }
    std::shared_ptr<Answers> shared() { return self.lock(); }

    static std::shared_ptr<Answers> make() {
        auto answers = std::make_shared<Answers>();
        answers->self = answers;
        return answers;
    }

    std::weak_ptr<Answers> self;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> answers;
};

TEST(QosControlConnectionTest, SplitsAnswersIntoTextAndId) {
    struct Case {
        const char* line;
        std::optional<std::pair<std::string, std::string>> split;
    };
    const Case cases[] = {
        {"OK +ID42", std::make_pair("OK", "42")},
        {"OK +ID42\r", std::make_pair("OK", "42")},
        {"A +ID1 B +ID2", std::make_pair("A +ID1 B", "2")},
        {"RCV 10 9\t+ID7", std::make_pair("RCV 10 9", "7")},
        // Group 1 is greedy: it keeps all but the last blank before "+ID".
        {"OK   +ID", std::make_pair("OK  ", "")},
        {"OK +ID12abc", std::make_pair("OK", "12")},
        {" +ID3", std::make_pair("", "3")},
        // "." takes no "\r": the match begins after one inside the line.
        {"junk\rOK +ID5", std::make_pair("OK", "5")},
        {"OK+ID42", std::nullopt},
        {"OK", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(QosControlConnection::splitAnswer(c.line), c.split);
    }
    // The longest line the reader takes goes through the pattern in one piece.
    const std::string longest = std::string(QosControlConnection::maxAnswerLength - 5, 'x') + " +ID9";
    EXPECT_EQ(QosControlConnection::splitAnswer(longest),
              std::make_pair(std::string(QosControlConnection::maxAnswerLength - 5, 'x'), std::string("9")));
}

TEST(QosControlConnectionTest, OpeningExchangeSendsTheTokenAndAsksForTheConnectionTimeOut) {
    ScopedLogCapture log("QosControlConnection");
    QosPeer peer;
    {
        QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
        EXPECT_FALSE(connection.hasSocket());
        ASSERT_TRUE(connection.connect());
        EXPECT_TRUE(connection.hasSocket());
        ASSERT_TRUE(peer.waitForEvents(EventKind::ConnTimeout, 1, 5s));
    }
    const auto tokens = peer.events(EventKind::Token);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].line, tokenLine);
    EXPECT_EQ(tokens[0].answer, "OK");
    const auto timeouts = peer.events(EventKind::ConnTimeout);
    EXPECT_EQ(timeouts[0].line, "REQUEST CONN TIMEOUT 600000");
    EXPECT_EQ(timeouts[0].answer, "OK");
    EXPECT_TRUE(log->contains("Starting Qos control connection: Successful!"));
    EXPECT_TRUE(log->contains("qoscc: in destruct after join"));
    // The destructor closed the connection.
    EXPECT_TRUE(peer.waitForEvents(EventKind::Closed, 1, 5s));
}

TEST(QosControlConnectionTest, FailedOpeningsReturnFalseInTime) {
    const auto& certificates = TrustedTestCertificates::certificates();
    struct Case {
        const char* name;
        std::optional<std::string> script;  // else the QoS peer with these knobs
        std::function<void(QosPeer::Options&)> peerSetUp;
        bool connected;
        std::string logLine;  // an error line that begins so, or (connected) an information line
        After after = After::StayOpen;
    };
    const Case cases[] = {
        {"token refused", std::nullopt, [](QosPeer::Options& o) { o.knobs.refuseToken = true; }, false,
         "Qos control connection: Failed!"},
        {"lower-case ok", "hello\nsend token\nok\nready\nOK\n", {}, false, "Qos control connection: Failed!"},
        {"OK with a blank", "hello\nsend token\nOK \nready\nOK\n", {}, false, "Qos control connection: Failed!"},
        {"closed before the token answer", "hello\n", {}, false, "Qos control connection: Failed!", After::HalfClose},
        {"greeting cut off",
         std::nullopt, [](QosPeer::Options& o) { o.knobs.lineFaults[QosPeer::Stage::Greeting] = QosPeer::LineFault::CloseMidLine; },
         false, "Qos control connection: Failed!"},
        {"silent server", std::nullopt,
         [](QosPeer::Options& o) { o.knobs.lineFaults[QosPeer::Stage::Greeting] = QosPeer::LineFault::Stall; }, false,
         "Qos control connection: Failed!"},
        {"untrusted certificate", std::nullopt, [&](QosPeer::Options& o) { o.tls = certificates.unknownCa(); },
         false, "Exception while connecting to QoS server: handshake"},
        {"time-out request refused", "hello\nsend token\nOK\nready\nERR\n", {}, true,
         "Starting Qos control connection: Successful!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log("QosControlConnection");
        std::unique_ptr<ScriptedTcpServer> server;
        std::unique_ptr<QosPeer> peer;
        std::uint16_t port = 0;
        bool tls = false;
        if (c.script) {
            server = std::make_unique<ScriptedTcpServer>(ScriptedTcpServer::Script{*c.script, c.after});
            port = server->port();
        } else {
            QosPeer::Options options;
            c.peerSetUp(options);
            tls = options.tls.has_value();
            peer = std::make_unique<QosPeer>(options);
            port = peer->port();
        }
        // The opening limit is room for the exchanges that do end; both stay
        // below the default 10 s limit, which a dropped setting would fall back to.
        const auto opening = tervane::testing::scaled(500ms, 2s);
        const auto started = std::chrono::steady_clock::now();
        {
            QosControlConnection connection("localhost", port, tls, tokenLine);
            connection.setOpeningTimeout(opening);
            EXPECT_EQ(connection.connect(), c.connected);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, opening + tervane::testing::scaled(2500ms, 6s));
        const auto level = c.connected ? Poco::Message::PRIO_INFORMATION : Poco::Message::PRIO_ERROR;
        EXPECT_TRUE(log->hasStartingWith(level, c.logLine));
        // No I/O thread after a failed opening.
        EXPECT_EQ(log->contains("before iothread = "), c.connected);
    }
}

TEST(QosControlConnectionTest, CommandsGoOutInOrderAndEachAnswerReachesItsOwnCallback) {
    QosPeer::Options options;
    // The first request's answer comes last.
    options.knobs.answerDelays.emplace_back(qp::RequestSelector{"1", {}}, 300ms);
    QosPeer peer(options);
    auto answers = Answers::make();
    const auto tcpPort = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange());
    const auto ntpPort = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange());
    {
        QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
        ASSERT_TRUE(connection.connect());
        connection.sendCommand("TCPTEST OUT " + tcpPort, "1", answers->callback("first"));
        connection.sendCommand("NTPTEST " + ntpPort, "2", answers->callback("second"));
        connection.sendCommand("NO SUCH TEST", "3", answers->callback("third"));
        ASSERT_TRUE(answers->waitFor(3));
    }
    const auto requests = peer.events(EventKind::Request);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].line, "TCPTEST OUT " + tcpPort + " +ID1");
    EXPECT_EQ(requests[1].line, "NTPTEST " + ntpPort + " +ID2");
    EXPECT_EQ(requests[2].line, "NO SUCH TEST +ID3");

    const auto got = answers->all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.back().callback, "first");  // its answer was held back
    for (const auto& answer : got) {
        SCOPED_TRACE(answer.callback);
        EXPECT_EQ(answer.id, answer.callback == "first" ? "1" : answer.callback == "second" ? "2" : "3");
        EXPECT_EQ(answer.text, answer.callback == "third" ? "ERR" : "OK");
        EXPECT_NE(answer.thread, std::this_thread::get_id());
    }
}

TEST(QosControlConnectionTest, ConcurrentSendersEachGetTheirAnswer) {
    QosPeer peer;
    auto answers = Answers::make();
    constexpr int senders = 8;
    {
        QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
        ASSERT_TRUE(connection.connect());
        std::vector<std::thread> threads;
        for (int i = 0; i < senders; ++i) {
            threads.emplace_back([&, i] {
                connection.sendCommand("GET UDPRESULT OUT " + std::to_string(20000 + i), std::to_string(100 + i),
                                       answers->callback(std::to_string(100 + i)));
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_TRUE(answers->waitFor(senders));
    }
    for (const auto& answer : answers->all()) {
        EXPECT_EQ(answer.id, answer.callback);
    }
    // Every line reached the server whole.
    std::set<std::string> lines;
    for (const auto& request : peer.events(EventKind::Request)) lines.insert(request.line);
    std::set<std::string> expected;
    for (int i = 0; i < senders; ++i) {
        expected.insert("GET UDPRESULT OUT " + std::to_string(20000 + i) + " +ID" + std::to_string(100 + i));
    }
    EXPECT_EQ(lines, expected);
}

TEST(QosControlConnectionTest, SecondRegistrationUnderOneIdReplacesTheFirst) {
    ScopedLogCapture log("QosControlConnection");
    QosPeer peer;
    auto answers = Answers::make();
    {
        QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
        // Both registered before the connection opens: on an open one the
        // first answer could come back, and be taken, before the second
        // registration.
        connection.sendCommand("NO SUCH TEST", "5", answers->callback("replaced"));
        connection.sendCommand("NO SUCH TEST", "5", answers->callback("kept"));
        ASSERT_TRUE(connection.connect());
        ASSERT_TRUE(peer.waitForEvents(EventKind::Answer, 2, 5s));
        ASSERT_TRUE(answers->waitFor(1));
        EXPECT_TRUE(tervane::testing::eventually([&] { return log->contains("No callback found for ID: 5"); }));
    }
    const auto got = answers->all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].callback, "kept");
}

TEST(QosControlConnectionTest, LinesTheServerShouldNotSend) {
    struct Case {
        const char* name;
        std::string afterOpening;
        std::vector<std::string> delivered;  // ids whose callbacks ran
        std::string logLine;
    };
    const Case cases[] = {
        {"untagged, then tagged with a carriage return", "OK+ID42\nOK +ID42\r\n", {"42"},
         "Received response: OK+ID42. Don't know what to do?!?"},
        {"answer for nobody", "OK +ID77\nOK +ID42\n", {"42"}, "No callback found for ID: 77"},
        {"over-long answer ends the reading", std::string(6000, 'x') + "\nOK +ID42\n", {},
         "onReceive error: no line end within 4096 bytes"},
        {"server closes", "", {}, "onReceive error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log("QosControlConnection");
        auto answers = Answers::make();
        ScriptedTcpServer server({goodOpening + c.afterOpening, After::HalfClose});
        {
            QosControlConnection connection("127.0.0.1", server.port(), false, tokenLine);
            // Registered before the connection opens: queued, sent once it is open.
            connection.sendCommand("TCPTEST OUT 5000", "42", answers->callback("42"));
            ASSERT_TRUE(connection.connect());
            EXPECT_TRUE(tervane::testing::eventually([&] { return log->containsSubstring(c.logLine); }))
                << c.logLine;
            answers->waitFor(c.delivered.size(), 2000ms);
            // Whatever comes after a failed read reaches nobody.
            connection.sendCommand("NTPTEST 5001", "43", answers->callback("43"));
        }
        std::vector<std::string> delivered;
        for (const auto& a : answers->all()) {
            delivered.push_back(a.id);
            EXPECT_EQ(a.text, "OK");
        }
        EXPECT_EQ(delivered, c.delivered);
        // The queued command went out once the connection was open.
        EXPECT_NE(server.received().find("TCPTEST OUT 5000 +ID42\n"), std::string::npos);
    }
}

// A server that hangs up leaves no command waiting: those sent are told the
// loss with its reason, and so is every one sent after it, at once, and none
// of them is ever answered as well.
TEST(QosControlConnectionTest, ALostConnectionFailsEveryWaitingAndEveryLaterCommand) {
    struct Case {
        const char* name;
        QosPeer::Stage stage;
        bool opens;
        std::string reason;
    };
    for (const Case& c : {Case{"closed at the first answer", QosPeer::Stage::Answer, true,
                               "QoS control connection lost: End of file"},
                          Case{"closed after the greeting", QosPeer::Stage::TokenAnswer, false,
                               "QoS control connection could not be opened"}}) {
        SCOPED_TRACE(c.name);
        QosPeer::Options options;
        options.knobs.lineFaults[c.stage] = QosPeer::LineFault::Close;
        QosPeer peer(options);
        auto answers = Answers::make();
        QosControlConnection connection("127.0.0.1", peer.port(), false, tokenLine);
        EXPECT_EQ(connection.connect(), c.opens);
        const auto started = std::chrono::steady_clock::now();
        connection.sendCommand("NO SUCH TEST", "1", answers->callback("1"), answers->lost("1"));
        connection.sendCommand("NO SUCH TEST", "2", answers->callback("2"), answers->lost("2"));
        ASSERT_TRUE(answers->waitFor(2));
        EXPECT_EQ(connection.lostReason(), c.reason);
        connection.sendCommand("NO SUCH TEST", "3", answers->callback("3"), answers->lost("3"));
        ASSERT_TRUE(answers->waitFor(3));
        EXPECT_LT(std::chrono::steady_clock::now() - started, tervane::testing::scaled(2s, 4s));
        std::this_thread::sleep_for(100ms);  // room for a wrong second call
        std::vector<std::string> seen;
        for (const auto& answer : answers->all()) seen.push_back(answer.callback + ":" + answer.id + ":" + answer.text);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"1:lost:" + c.reason, "2:lost:" + c.reason, "3:lost:" + c.reason}));
    }
}

TEST(QosControlConnectionTest, DestructionNeverWaitsForAnAnswer) {
    QosPeer::Options options;
    options.knobs.neverAnswer.push_back(qp::RequestSelector{"9", {}});
    options.knobs.refuseToken = false;
    QosPeer peer(options);
    auto answers = Answers::make();
    struct Case {
        const char* name;
        bool connect;
        bool refuse;
    };
    for (const Case c : {Case{"never connected", false, false}, Case{"token refused", true, true},
                         Case{"open, a request unanswered", true, false}}) {
        SCOPED_TRACE(c.name);
        peer.updateKnobs([&](QosPeer::Knobs& k) { k.refuseToken = c.refuse; });
        auto connection = std::make_unique<QosControlConnection>("127.0.0.1", peer.port(), false, tokenLine);
        if (c.connect) {
            EXPECT_EQ(connection->connect(), !c.refuse);
        }
        connection->sendCommand("NO SUCH TEST", "9", answers->callback("9"));
        const auto started = std::chrono::steady_clock::now();
        connection.reset();
        // An answer that never comes would hold it for the whole QoS time-out (5 s).
        EXPECT_LT(std::chrono::steady_clock::now() - started, tervane::testing::scaled(1s, 4s));
    }
    EXPECT_TRUE(answers->all().empty());
}

TEST(QosControlConnectionTest, TlsWithTheTestCaCarriesTheCommands) {
    QosPeer::Options options;
    options.tls = TrustedTestCertificates::certificates().server();
    QosPeer peer(options);
    auto answers = Answers::make();
    {
        QosControlConnection connection("localhost", peer.port(), true, tokenLine);
        ASSERT_TRUE(connection.connect());
        const auto port = tervane::testing::freeLoopbackPortBelowEphemeralRange();
        connection.sendCommand("NTPTEST " + std::to_string(port), "11", answers->callback("11"));
        ASSERT_TRUE(answers->waitFor(1));
    }
    EXPECT_EQ(answers->all()[0].text, "OK");
    EXPECT_EQ(peer.events(EventKind::Connected)[0].detail, "server name: localhost");
}

}  // namespace
