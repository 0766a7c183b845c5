// The QoS peer over real loopback sockets, driven by plain Poco clients of
// the test's own: the opening exchange, token refusal, the TCP port and
// non-transparent proxy echo, requests answered out of order, the line
// faults, the UDP echo with its impairments, a SIP call and a VoIP stream.

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <set>
#include <sys/socket.h>
#include <memory>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/QosPeer.h"
#include "peers/TestCertificates.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/TimeFactor.h"

using namespace std::chrono_literals;
using tervane::testing::QosPeer;
using tervane::testing::TestCertificates;
using tervane::testing::freeLoopbackPortBelowEphemeralRange;
namespace qp = tervane::testing::qos_peer;
using EventKind = QosPeer::EventKind;

namespace {

const std::string agentUuid = "123e4567-e89b-12d3-a456-426614174000";

Poco::Timespan span(std::chrono::milliseconds limit) {
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(limit.count()) * 1000);
}

// A line client of the test's own over plain TCP or TLS; every read is bounded.
class LineClient {
public:
    explicit LineClient(std::uint16_t port, Poco::Net::Context::Ptr tls = nullptr) {
        const Poco::Net::SocketAddress address("127.0.0.1", port);
        if (tls) {
            socket_ = Poco::Net::SecureStreamSocket(address, "localhost", tls);
        } else {
            socket_ = Poco::Net::StreamSocket(address);
        }
    }

    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            sent += static_cast<std::size_t>(
                socket_.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent)));
        }
    }
    void sendLine(const std::string& line) { send(line + "\n"); }

    // The next line without its "\n"; nothing when the peer closed or `limit` passed.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    // Lines up to the empty line that ends a SIP message, each with its "\n".
    std::optional<std::vector<std::string>> readBlock(std::chrono::milliseconds limit = 5000ms) {
        std::vector<std::string> lines;
        while (true) {
            auto line = readLine(limit);
            if (!line) {
                return std::nullopt;
            }
            if (line->empty()) {
                return lines;
            }
            lines.push_back(*line);
        }
    }

    // Whatever arrives within `limit`, or until the peer closes.
    std::string readFor(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        return std::exchange(buffer_, {});
    }

    bool closedByPeer() const { return closed_; }

private:
    // False when the peer closed or the deadline passed.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (closed_) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        socket_.setReceiveTimeout(span(left));
        std::array<char, 4096> chunk{};
        try {
            const int n = socket_.receiveBytes(chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            buffer_.append(chunk.data(), static_cast<std::size_t>(n));
            return true;
        } catch (const Poco::TimeoutException&) {
            return false;
        } catch (const Poco::Net::ConnectionResetException&) {
            closed_ = true;
            return false;
        }
    }

    Poco::Net::StreamSocket socket_;
    std::string buffer_;
    bool closed_ = false;
};

// Greeting, token, accept line and the time-out request, as the client runs them.
void openingExchange(LineClient& client) {
    ASSERT_EQ(client.readLine(), std::string(qp::greetingLine1));
    ASSERT_EQ(client.readLine(), std::string(qp::greetingLine2));
    client.sendLine(qp::makeTokenLine(agentUuid));
    ASSERT_EQ(client.readLine(), "OK");
    ASSERT_EQ(client.readLine(), std::string(qp::acceptLine));
    client.sendLine("REQUEST CONN TIMEOUT 600000");
    ASSERT_EQ(client.readLine(), "OK");
}

bool refusesConnections(std::uint16_t port) {
    try {
        Poco::Net::StreamSocket probe(Poco::Net::SocketAddress("127.0.0.1", port));
        return false;
    } catch (const Poco::Net::ConnectionRefusedException&) {
        return true;
    }
}

TEST(QosPeerTest, OpeningExchangeAndItsRecord) {
    QosPeer peer;
    LineClient client(peer.port());
    ASSERT_NO_FATAL_FAILURE(openingExchange(client));
    client.sendLine("REQUEST CONN TIMEOUT soon");
    EXPECT_EQ(client.readLine(), "ERR");

    ASSERT_TRUE(peer.waitForEvents(EventKind::ConnTimeout, 2, 5s));
    const auto tokens = peer.events(EventKind::Token);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].line, qp::makeTokenLine(agentUuid));
    EXPECT_EQ(tokens[0].answer, "OK");
    EXPECT_EQ(tokens[0].connection, 1u);
    const auto connected = peer.events(EventKind::Connected);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].line, "127.0.0.1");

    const auto record = nlohmann::json::parse(QosPeer::eventJson(tokens[0]));
    EXPECT_EQ(record["event"], "token");
    EXPECT_EQ(record["connection"], 1);
    EXPECT_EQ(record["answer"], "OK");
    EXPECT_EQ(record["line"], tokens[0].line);
    EXPECT_TRUE(record.contains("time_ms") && record.contains("id") && record.contains("port") &&
                record.contains("detail"));
}

TEST(QosPeerTest, OpeningExchangeOverTlsVerifiedAgainstTheTestCa) {
    const TestCertificates certificates;
    auto context = [&] {
        return Poco::Net::Context::Ptr(new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                              certificates.caFile(), Poco::Net::Context::VERIFY_STRICT));
    };

    QosPeer::Options options;
    options.tls = certificates.server();
    QosPeer peer(options);
    LineClient client(peer.port(), context());
    ASSERT_NO_FATAL_FAILURE(openingExchange(client));
    EXPECT_TRUE(peer.tls());
    // The client named the host it expected; the record keeps the name.
    ASSERT_TRUE(peer.waitForEvents(EventKind::Connected, 1, 5s));
    EXPECT_EQ(peer.events(EventKind::Connected)[0].detail, "server name: localhost");

    // The same client refuses a server whose certificate names another host.
    QosPeer::Options wrong;
    wrong.tls = certificates.wrongHost();
    QosPeer impostor(wrong);
    EXPECT_ANY_THROW({ LineClient refused(impostor.port(), context()); refused.readLine(1000ms); });
}

TEST(QosPeerTest, RefusesTokensAsTold) {
    const std::string good = qp::makeTokenLine(agentUuid);
    struct Case {
        const char* name;
        std::string token;
        bool refuseKnob;
        std::optional<std::string> expected;
        bool accepted;
    };
    const Case cases[] = {
        {"malformed", "TOKEN " + agentUuid, false, std::nullopt, false},
        {"refused by the knob", good, true, std::nullopt, false},
        {"another token expected", good, false, qp::makeTokenLine(agentUuid, 1700000001), false},
        {"this token expected", good, false, good, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QosPeer::Options options;
        options.knobs.refuseToken = c.refuseKnob;
        options.knobs.expectedToken = c.expected;
        QosPeer peer(options);
        LineClient client(peer.port());
        client.readLine();
        client.readLine();
        client.sendLine(c.token);
        EXPECT_EQ(client.readLine(), c.accepted ? "OK" : "ERR");
        if (c.accepted) {
            EXPECT_EQ(client.readLine(), std::string(qp::acceptLine));
        } else {
            EXPECT_EQ(client.readLine(), std::nullopt);
            EXPECT_TRUE(client.closedByPeer()) << "a refused client is let go";
            ASSERT_TRUE(peer.waitForEvents(EventKind::Closed, 1, 5s));
            EXPECT_EQ(peer.events(EventKind::Closed)[0].detail, "token refused");
        }
    }
}

TEST(QosPeerTest, TcpPortAndProxyTestsEchoOneLineOnTheAskedPort) {
    struct Case {
        const char* name;
        const char* command;
        std::string sent;
        qp::EchoAlteration alteration;
        QosPeer::LineFault fault;
        std::string received;  // the bytes until the peer closes (or 300 ms pass)
        bool closed;
    };
    using Kind = qp::EchoAlteration::Kind;
    using Fault = QosPeer::LineFault;
    const Case cases[] = {
        {"good echo", "TCPTEST OUT", "PING", {}, Fault::None, "PING\n", true},
        {"a carriage return stays", "TCPTEST OUT", "PING\r", {}, Fault::None, "PING\r\n", true},
        {"changed to upper case", "TCPTEST OUT", "ping", {Kind::Upper, ""}, Fault::None, "PING\n", true},
        {"replaced", "TCPTEST OUT", "PING", {Kind::Replace, "PONG"}, Fault::None, "PONG\n", true},
        {"closed mid-line", "TCPTEST OUT", "PING", {}, Fault::CloseMidLine, "PI", true},
        {"stalled", "TCPTEST OUT", "PING", {}, Fault::Stall, "", false},
        {"proxy request unchanged", "NTPTEST", "GET / HTTP/1.1", {}, Fault::None, "GET / HTTP/1.1\n", true},
        {"proxy adds a carriage return", "NTPTEST", "GET / HTTP/1.1", {Kind::AppendCr, ""}, Fault::None,
         "GET / HTTP/1.1\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QosPeer::Options options;
        options.knobs.echoAlteration = c.alteration;
        if (c.fault != Fault::None) {
            options.knobs.lineFaults[QosPeer::Stage::Echo] = c.fault;
        }
        QosPeer peer(options);
        LineClient control(peer.port());
        ASSERT_NO_FATAL_FAILURE(openingExchange(control));
        const std::uint16_t port = freeLoopbackPortBelowEphemeralRange();
        control.sendLine(std::string(c.command) + " " + std::to_string(port) + " +ID17");
        ASSERT_EQ(control.readLine(), "OK +ID17");

        LineClient test(port);
        test.sendLine(c.sent);
        EXPECT_EQ(test.readFor(c.closed ? tervane::testing::scaled(5000ms) : 300ms), c.received);
        EXPECT_EQ(test.closedByPeer(), c.closed);
        ASSERT_TRUE(peer.waitForEvents(EventKind::Echo, 1, 5s));
        const auto echo = peer.events(EventKind::Echo)[0];
        EXPECT_EQ(echo.port, port);
        EXPECT_EQ(echo.line, c.sent);
    }
}

TEST(QosPeerTest, AnswersEachRequestByItsIdInTheOrderTheyAreReady) {
    QosPeer::Options options;
    options.knobs.answerDelays.emplace_back(qp::RequestSelector{"1", {}}, 400ms);
    QosPeer peer(options);
    LineClient control(peer.port());
    ASSERT_NO_FATAL_FAILURE(openingExchange(control));

    const std::uint16_t first = freeLoopbackPortBelowEphemeralRange();
    std::uint16_t second = freeLoopbackPortBelowEphemeralRange();
    while (second == first) {
        second = freeLoopbackPortBelowEphemeralRange();
    }
    // One write carries both requests, as a client with two tests at once may send them.
    control.send("TCPTEST OUT " + std::to_string(first) + " +ID1\nTCPTEST OUT " + std::to_string(second) + " +ID2\n");
    EXPECT_EQ(control.readLine(), "OK +ID2") << "the held-back answer comes second";
    EXPECT_EQ(control.readLine(), "OK +ID1");

    // Both test ports serve at the same time.
    LineClient a(first);
    LineClient b(second);
    b.sendLine("PING");
    a.sendLine("PING");
    EXPECT_EQ(b.readLine(), "PING");
    EXPECT_EQ(a.readLine(), "PING");

    const auto answers = peer.events(EventKind::Answer);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].id, "2");
    EXPECT_EQ(answers[1].id, "1");
}

TEST(QosPeerTest, RefusesOrIgnoresTheRequestsItIsToldTo) {
    QosPeer::Options options;
    options.knobs.neverAnswer.push_back(qp::RequestSelector{"3", {}});
    options.knobs.refuse.push_back(qp::RequestSelector{"4", {}});
    options.knobs.refuse.push_back(qp::RequestSelector{"5", {2}});
    options.knobs.refuseCommands.insert(qp::CommandKind::UdpTestOut);
    QosPeer peer(options);
    LineClient control(peer.port());
    ASSERT_NO_FATAL_FAILURE(openingExchange(control));
    const std::uint16_t port = freeLoopbackPortBelowEphemeralRange();
    const std::string p = std::to_string(port);

    control.sendLine("NTPTEST " + p + " +ID3");
    control.sendLine("TCPTEST OUT " + p + " +ID4");
    EXPECT_EQ(control.readLine(), "ERR +ID4") << "no answer to 3";
    EXPECT_TRUE(refusesConnections(port)) << "a refused request opens nothing";

    control.sendLine("SIPTEST " + p + " +ID5");
    EXPECT_EQ(control.readLine(), "OK +ID5");
    control.sendLine("SIPTEST " + p + " +ID5");
    EXPECT_EQ(control.readLine(), "ERR +ID5") << "only the second request with id 5 is refused";
    control.sendLine("UDPTEST OUT " + p + " 10 +ID6");
    EXPECT_EQ(control.readLine(), "ERR +ID6");
    control.sendLine("TCPTEST IN " + p + " +ID7");
    EXPECT_EQ(control.readLine(), "ERR +ID7");
    control.sendLine("TCPTEST OUT 0 +ID8");
    EXPECT_EQ(control.readLine(), "ERR +ID8");
    control.sendLine("TCPTEST OUT " + p);
    EXPECT_EQ(control.readLine(), "ERR") << "an untagged line";

    const auto requests = peer.events(EventKind::Request);
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[0].id, "3") << "the unanswered request is recorded all the same";
}

std::string half(std::string_view line) { return std::string(line.substr(0, line.size() / 2)); }

TEST(QosPeerTest, LineFaultsOfTheControlConnection) {
    using Stage = QosPeer::Stage;
    using Fault = QosPeer::LineFault;
    struct Case {
        Stage stage;
        Fault fault;
        std::string tail;  // what the client sees after the last whole line before the stage
        bool closed;
    };
    const Case cases[] = {
        {Stage::Greeting, Fault::CloseMidLine, half(qp::greetingLine1), true},
        {Stage::Greeting, Fault::Stall, "", false},
        {Stage::TokenAnswer, Fault::CloseMidLine, "O", true},
        {Stage::TokenAnswer, Fault::Stall, "", false},
        {Stage::AcceptLine, Fault::CloseMidLine, half(qp::acceptLine), true},
        {Stage::TimeoutAnswer, Fault::Stall, "", false},
        {Stage::Answer, Fault::CloseMidLine, "OK +", true},
        {Stage::Answer, Fault::Stall, "", false},
        {Stage::Greeting, Fault::Close, "", true},
        {Stage::TokenAnswer, Fault::Close, "", true},
        {Stage::Answer, Fault::Close, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QosPeer::stageName(c.stage) + (c.fault == Fault::Stall          ? " stall"
                                                    : c.fault == Fault::Close        ? " close"
                                                                                     : " close mid-line"));
        QosPeer::Options options;
        options.knobs.lineFaults[c.stage] = c.fault;
        QosPeer peer(options);
        LineClient client(peer.port());
        auto expectTail = [&] {
            EXPECT_EQ(client.readFor(c.closed ? tervane::testing::scaled(5000ms) : 300ms), c.tail);
            EXPECT_EQ(client.closedByPeer(), c.closed);
        };
        if (c.stage == Stage::Greeting) {
            expectTail();
            continue;
        }
        client.readLine();
        client.readLine();
        client.sendLine(qp::makeTokenLine(agentUuid));
        if (c.stage == Stage::TokenAnswer) {
            expectTail();
            continue;
        }
        client.readLine();
        if (c.stage == Stage::AcceptLine) {
            expectTail();
            continue;
        }
        client.readLine();
        client.sendLine("REQUEST CONN TIMEOUT 600000");
        if (c.stage == Stage::TimeoutAnswer) {
            client.sendLine("SIPTEST " + std::to_string(freeLoopbackPortBelowEphemeralRange()) + " +ID1");
            expectTail();  // a stalled server answers nothing after the stall either
            continue;
        }
        client.readLine();
        client.sendLine("SIPTEST " + std::to_string(freeLoopbackPortBelowEphemeralRange()) + " +ID12");
        expectTail();
    }
}

TEST(QosPeerTest, BoundsTheOpeningAndTheLengthOfALine) {
    QosPeer::Options options;
    options.openingTimeout = 200ms;
    QosPeer peer(options);

    LineClient silent(peer.port());
    silent.readLine();
    silent.readLine();
    EXPECT_EQ(silent.readFor(tervane::testing::scaled(5000ms)), "");
    EXPECT_TRUE(silent.closedByPeer()) << "a client without a token line is let go";

    LineClient endless(peer.port());
    endless.readLine();
    endless.readLine();
    endless.send(std::string(qp::maxLineLength + 10, 'a'));
    EXPECT_EQ(endless.readFor(tervane::testing::scaled(5000ms)), "");
    EXPECT_TRUE(endless.closedByPeer());

    ASSERT_TRUE(peer.waitForEvents(EventKind::Closed, 2, 5s));
    const auto closed = peer.events(EventKind::Closed);
    EXPECT_EQ(closed[0].detail, "time limit passed");
    EXPECT_NE(closed[1].detail.find("longer than"), std::string::npos) << closed[1].detail;
    EXPECT_TRUE(peer.events(EventKind::Token).empty());
}

TEST(QosPeerTest, TestSocketsEndWithTheirLifetimeOrTheirControlConnection) {
    QosPeer::Options shortLived;
    shortLived.testLifetime = 300ms;
    QosPeer idlePeer(shortLived);
    LineClient idleControl(idlePeer.port());
    ASSERT_NO_FATAL_FAILURE(openingExchange(idleControl));
    const std::uint16_t idle = freeLoopbackPortBelowEphemeralRange();
    idleControl.sendLine("TCPTEST OUT " + std::to_string(idle) + " +ID1");
    ASSERT_EQ(idleControl.readLine(), "OK +ID1");
    EXPECT_TRUE(tervane::testing::eventually([&] { return refusesConnections(idle); }, 5000ms))
        << "closed after its lifetime without a connection";

    QosPeer peer;
    const std::uint16_t owned = freeLoopbackPortBelowEphemeralRange();
    {
        LineClient control(peer.port());
        ASSERT_NO_FATAL_FAILURE(openingExchange(control));
        // Two requests for one port: it waits for two connections.
        control.sendLine("TCPTEST OUT " + std::to_string(owned) + " +ID2");
        control.sendLine("TCPTEST OUT " + std::to_string(owned) + " +ID3");
        ASSERT_EQ(control.readLine(), "OK +ID2");
        ASSERT_EQ(control.readLine(), "OK +ID3");
        EXPECT_FALSE(refusesConnections(owned));
    }
    EXPECT_TRUE(tervane::testing::eventually([&] { return refusesConnections(owned); }, 5000ms))
        << "closed with its control connection";
}

// One UDP port test datagram as the client sends it: type 3, index, the
// 36-byte identifier, 8 bytes of send time.
std::string udpTestDatagram(std::uint64_t index) {
    std::string datagram;
    datagram += '\x03';
    datagram += static_cast<char>(index % 256);
    datagram += agentUuid;
    for (int shift = 56; shift >= 0; shift -= 8) {
        datagram += static_cast<char>((index * 1000) >> shift);
    }
    return datagram;
}

TEST(QosPeerTest, UdpPortTestEchoesFromItsPortWithTheImpairmentsAsked) {
    struct Case {
        const char* name;
        qp::DatagramImpairment impairment;
        std::vector<int> echoed;  // indexes in the order they come back
    };
    qp::DatagramImpairment lossy;
    lossy.drop = {2, 5};
    lossy.duplicate = {7};
    qp::DatagramImpairment shuffled;
    shuffled.reorder = {3};
    shuffled.delay = 50ms;
    const Case cases[] = {
        {"every one", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"two dropped, one doubled", lossy, {0, 1, 3, 4, 6, 7, 7, 8, 9}},
        {"one late by a place, all delayed", shuffled, {0, 1, 2, 4, 3, 5, 6, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QosPeer::Options options;
        options.knobs.udpEcho = c.impairment;
        options.reorderHold = 2000ms;  // the next datagram comes well before, even on a busy machine
        QosPeer peer(options);
        LineClient control(peer.port());
        ASSERT_NO_FATAL_FAILURE(openingExchange(control));
        const std::uint16_t port = freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM);
        control.sendLine("UDPTEST OUT " + std::to_string(port) + " 10 +ID3");
        ASSERT_EQ(control.readLine(), "OK +ID3");

        // Connected, as the client's stream is: only datagrams from the test port arrive.
        Poco::Net::DatagramSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        for (std::uint64_t i = 0; i < 10; ++i) {
            const std::string datagram = udpTestDatagram(i);
            socket.sendBytes(datagram.data(), static_cast<int>(datagram.size()));
            std::this_thread::sleep_for(5ms);
        }
        std::vector<int> echoed;
        std::array<char, 2048> buffer{};
        socket.setReceiveTimeout(span(tervane::testing::scaled(500ms)));  // room between echoes; the loop ends on the first gap longer
        try {
            while (echoed.size() < 20) {
                const int n = socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                ASSERT_EQ(n, 46);
                EXPECT_EQ(std::string(buffer.data(), 46), udpTestDatagram(static_cast<unsigned char>(buffer[1])));
                echoed.push_back(static_cast<unsigned char>(buffer[1]));
            }
        } catch (const Poco::TimeoutException&) {
        }
        EXPECT_EQ(echoed, c.echoed);

        control.sendLine("GET UDPRESULT OUT " + std::to_string(port) + " +ID3");
        EXPECT_EQ(control.readLine(), "RCV 10 " + std::to_string(c.echoed.size()) + " +ID3");
        const auto records = peer.udpTests();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].port, port);
        EXPECT_EQ(records[0].announced, 10u);
        EXPECT_EQ(records[0].received, 10u);
        EXPECT_EQ(records[0].echoed, c.echoed.size());
    }
}

std::string sipRequest(const std::string& method) {
    return method + " bob SIP/2.0\nFROM: alice\nTO: bob\nVIA: alice\nContent-Length: 0\n\n";
}

TEST(QosPeerTest, SipCallExchangeAndItsKnobs) {
    using Behaviour = qp::SipBehaviour;
    struct Case {
        const char* name;
        Behaviour behaviour;
        std::vector<std::string> toInvite;  // the first line of each answer block
        bool moreAfterInvite;                // whether anything else may come (a missing RINGING: no)
        std::vector<std::string> toBye;      // empty: the test sends no BYE
    };
    const std::string trying(qp::sipTrying), ringing(qp::sipRinging), ok(qp::sipOk), busy(qp::sipBusy);
    Behaviour refuseInvite;
    refuseInvite.refusal = Behaviour::Refusal::Invite;
    Behaviour refuseBye;
    refuseBye.refusal = Behaviour::Refusal::Bye;
    Behaviour wrongCase;
    wrongCase.badAnswer = Behaviour::BadAnswer::WrongCase;
    Behaviour tooShort;
    tooShort.badAnswer = Behaviour::BadAnswer::Short;
    Behaviour order;
    order.badAnswer = Behaviour::BadAnswer::RingingFirst;
    Behaviour missing;
    missing.ringing = Behaviour::Ringing::Missing;
    const Case cases[] = {
        {"a whole call", {}, {trying, ringing}, true, {ok}},
        {"the call refused", refuseInvite, {trying, busy}, false, {}},
        {"the BYE refused", refuseBye, {trying, ringing}, true, {busy}},
        {"TRYING in the wrong case", wrongCase, {"SIP/2.0 100 Trying", ringing}, true, {ok}},
        {"TRYING cut short", tooShort, {"SIP/2.0 100", ringing}, true, {ok}},
        {"RINGING first", order, {ringing, trying}, true, {ok}},
        {"no RINGING", missing, {trying}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QosPeer::Options options;
        options.knobs.sip = c.behaviour;
        QosPeer peer(options);
        LineClient control(peer.port());
        ASSERT_NO_FATAL_FAILURE(openingExchange(control));
        const std::uint16_t port = freeLoopbackPortBelowEphemeralRange();
        control.sendLine("SIPTEST " + std::to_string(port) + " +ID21");
        ASSERT_EQ(control.readLine(), "OK +ID21");

        LineClient call(port);
        call.send(sipRequest("INVITE"));
        for (const auto& expected : c.toInvite) {
            const auto block = call.readBlock();
            ASSERT_TRUE(block);
            ASSERT_EQ(block->size(), 5u);
            EXPECT_EQ((*block)[0], expected);
            EXPECT_EQ((*block)[1], "FROM: alice") << "the request's headers come back";
            EXPECT_EQ((*block)[4], "Content-Length: 0");
        }
        if (!c.moreAfterInvite) {
            EXPECT_EQ(call.readFor(300ms), "");
        }
        for (const auto& expected : c.toBye) {
            call.send(sipRequest("BYE"));
            const auto block = call.readBlock();
            ASSERT_TRUE(block);
            EXPECT_EQ((*block)[0], expected);
        }
        if (!c.toBye.empty()) {
            EXPECT_EQ(call.readFor(tervane::testing::scaled(5000ms)), "");
            EXPECT_TRUE(call.closedByPeer()) << "the call ends after the answer to the BYE";
        }
        ASSERT_TRUE(peer.waitForEvents(EventKind::Sip, 1, 5s));
        const auto messages = peer.events(EventKind::Sip);
        EXPECT_EQ(messages[0].line, "INVITE bob SIP/2.0\nFROM: alice\nTO: bob\nVIA: alice\nContent-Length: 0");
        EXPECT_EQ(messages[0].port, port);
    }
}

// As the SIP test runs its iterations: one SIPTEST per call, all on one port
// and under one id, the connection of a call still open when the next is asked.
TEST(QosPeerTest, SeveralCallsOnOnePortWithKnobsForOneOfThem) {
    QosPeer::Options options;
    options.knobs.sip.refusal = qp::SipBehaviour::Refusal::Invite;
    options.knobs.sip.calls = {2};
    QosPeer peer(options);
    LineClient control(peer.port());
    ASSERT_NO_FATAL_FAILURE(openingExchange(control));
    const std::uint16_t port = freeLoopbackPortBelowEphemeralRange();
    std::vector<std::unique_ptr<LineClient>> calls;
    std::vector<std::string> secondAnswers;
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        control.sendLine("SIPTEST " + std::to_string(port) + " +ID9");
        ASSERT_EQ(control.readLine(), "OK +ID9");
        calls.push_back(std::make_unique<LineClient>(port));
        calls.back()->send(sipRequest("INVITE"));
        EXPECT_EQ(calls.back()->readBlock().value_or(std::vector<std::string>{""})[0], qp::sipTrying);
        secondAnswers.push_back(calls.back()->readBlock().value_or(std::vector<std::string>{""})[0]);
        if (call != 2) {
            calls.back()->send(sipRequest("BYE"));
            EXPECT_EQ(calls.back()->readBlock().value_or(std::vector<std::string>{""})[0], qp::sipOk);
        }
    }
    EXPECT_EQ(secondAnswers, (std::vector<std::string>{std::string(qp::sipRinging), std::string(qp::sipBusy),
                                                        std::string(qp::sipRinging)}));
}

TEST(QosPeerTest, LateRingingComesAfterItsPause) {
    QosPeer::Options options;
    options.knobs.sip.ringing = qp::SipBehaviour::Ringing::Late;
    options.knobs.sip.ringingDelay = 600ms;
    QosPeer peer(options);
    LineClient control(peer.port());
    ASSERT_NO_FATAL_FAILURE(openingExchange(control));
    const std::uint16_t port = freeLoopbackPortBelowEphemeralRange();
    control.sendLine("SIPTEST " + std::to_string(port) + " +ID2");
    ASSERT_EQ(control.readLine(), "OK +ID2");
    LineClient call(port);
    call.send(sipRequest("INVITE"));
    ASSERT_EQ(call.readBlock().value_or(std::vector<std::string>{""})[0], qp::sipTrying);
    EXPECT_FALSE(call.readBlock(200ms)) << "no RINGING during the pause";
    EXPECT_EQ(call.readBlock(5000ms).value_or(std::vector<std::string>{""})[0], qp::sipRinging);
}

struct RtpSeen {
    qp::RtpHeader header;
    std::size_t size;
};

TEST(QosPeerTest, VoipCallStreamsRtpBackAndReportsWhatItReceived) {
    QosPeer::Options options;
    options.knobs.rtpStream.drop = {3};
    options.knobs.rtpIgnore = {4};
    QosPeer peer(options);
    LineClient control(peer.port());
    ASSERT_NO_FATAL_FAILURE(openingExchange(control));
    const std::uint16_t port = freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM);
    // 20 ms apart for 200 ms, 8000 Hz, 8 bits, payload type 0, a 100 ms buffer.
    control.sendLine("VOIPTEST " + std::to_string(port) + " 0 8000 8 20 200 0 0 100000000 +ID31");
    const auto answer = control.readLine();
    ASSERT_TRUE(answer);
    std::uint64_t call = 0;
    char tag[16] = {};
    ASSERT_EQ(std::sscanf(answer->c_str(), "OK %lu %15s", &call, tag), 2) << *answer;
    EXPECT_STREQ(tag, "+ID31");

    Poco::Net::DatagramSocket socket;
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    std::vector<RtpSeen> seen;
    std::array<std::uint8_t, 2048> buffer{};
    auto drain = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !socket.poll(span(left), Poco::Net::Socket::SELECT_READ)) {
                return;
            }
            const int n = socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
            const auto header = qp::parseRtpPacket(buffer.data(), static_cast<std::size_t>(n));
            ASSERT_TRUE(header);
            seen.push_back({*header, static_cast<std::size_t>(n)});
        }
    };
    for (std::uint16_t i = 0; i < 10; ++i) {
        qp::RtpHeader header;
        header.marker = i == 0;
        header.payloadType = 0;
        header.sequence = i;
        header.timestamp = 160u * i;
        header.ssrc = static_cast<std::uint32_t>(call);
        const auto packet = qp::buildRtpPacket(header, 0);
        socket.sendBytes(packet.data(), static_cast<int>(packet.size()));
        drain(20ms);
    }
    drain(400ms);

    ASSERT_EQ(seen.size(), 9u) << "ten packets, the fourth dropped";
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const auto& h = seen[k].header;
        const std::uint16_t expected = static_cast<std::uint16_t>(k < 3 ? k : k + 1);
        SCOPED_TRACE(expected);
        EXPECT_EQ(h.sequence, expected);
        EXPECT_EQ(h.timestamp, 160u * expected);
        EXPECT_EQ(h.marker, expected == 0);
        EXPECT_EQ(h.payloadType, 0);
        EXPECT_EQ(h.ssrc, ~static_cast<std::uint32_t>(call));
        EXPECT_EQ(seen[k].size, 12u + 160u) << "160 one-byte samples of 20 ms";
    }

    control.sendLine("GET VOIPRESULT " + std::to_string(call) + " +ID31");
    const auto report = control.readLine();
    ASSERT_TRUE(report);
    std::istringstream fields(*report);
    std::string word;
    std::vector<long long> figures(10);
    fields >> word;
    EXPECT_EQ(word, "VOIPRESULT");
    for (auto& figure : figures) {
        fields >> figure;
    }
    fields >> word;
    EXPECT_EQ(word, "+ID31");
    EXPECT_EQ(figures[4], 9) << "ten received, the fifth left out";
    EXPECT_EQ(figures[5], 1) << "one gap";
    EXPECT_EQ(figures[6], 4) << "the short run 0-3";
    EXPECT_EQ(figures[7], 5) << "the long run 5-9";
    EXPECT_GE(figures[2], 0);

    const auto calls = peer.voipCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].callNumber, call);
    EXPECT_EQ(calls[0].received, 10u);
    EXPECT_EQ(calls[0].planned, 10u);
    EXPECT_EQ(calls[0].sent, 9u);
    ASSERT_EQ(calls[0].receivedHeaders.size(), 10u) << "the ignored packet is recorded too";
    EXPECT_EQ(calls[0].receivedHeaders[9].sequence, 9u);
    EXPECT_EQ(calls[0].receivedHeaders[9].timestamp, 1440u);
    ASSERT_TRUE(calls[0].reported);
    EXPECT_EQ(calls[0].reported->numPackets, 9);

    control.sendLine("GET VOIPRESULT " + std::to_string(call + 1) + " +ID32");
    EXPECT_EQ(control.readLine(), "ERR +ID32");
}

// The peer's one thread may be busy while a caller's stream and then its request for the figures
// come in; the figures still count every packet sent before the request.
TEST(QosPeerTest, VoipFiguresCountThePacketsSentBeforeTheRequestWhileThePeerWasBusy) {
    QosPeer peer;
    // Holds the peer's thread in the observer of the next time-out request once armed, until
    // released, however the test ends.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool held = false;
        bool released = false;
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    auto hold = std::make_shared<Hold>();
    peer.setObserver([hold](const QosPeer::Event& e) {
        if (e.kind != EventKind::ConnTimeout) {
            return;
        }
        std::unique_lock lock(hold->mutex);
        if (!hold->armed) {
            return;
        }
        hold->held = true;
        hold->changed.notify_all();
        hold->changed.wait_for(lock, 20s, [&] { return hold->released; });
    });
    const std::unique_ptr<Hold, void (*)(Hold*)> releaseAtEnd(hold.get(), [](Hold* h) { h->release(); });

    LineClient control(peer.port());
    ASSERT_NO_FATAL_FAILURE(openingExchange(control));
    const std::uint16_t port = freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM);
    control.sendLine("VOIPTEST " + std::to_string(port) + " 0 8000 8 20 200 0 0 100000000 +ID41");
    const auto answer = control.readLine();
    ASSERT_TRUE(answer);
    std::uint64_t call = 0;
    ASSERT_EQ(std::sscanf(answer->c_str(), "OK %lu", &call), 1) << *answer;

    {
        std::lock_guard lock(hold->mutex);
        hold->armed = true;
    }
    control.sendLine("REQUEST CONN TIMEOUT soon");
    {
        std::unique_lock lock(hold->mutex);
        ASSERT_TRUE(hold->changed.wait_for(lock, tervane::testing::scaled(5s), [&] { return hold->held; }));
    }
    Poco::Net::DatagramSocket socket;
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    for (std::uint16_t i = 0; i < 10; ++i) {
        qp::RtpHeader header;
        header.marker = i == 0;
        header.sequence = i;
        header.timestamp = 160u * i;
        header.ssrc = static_cast<std::uint32_t>(call);
        const auto packet = qp::buildRtpPacket(header, 0);
        socket.sendBytes(packet.data(), static_cast<int>(packet.size()));
    }
    control.sendLine("GET VOIPRESULT " + std::to_string(call) + " +ID42");
    hold->release();

    EXPECT_EQ(control.readLine(), "ERR");
    const auto report = control.readLine();
    ASSERT_TRUE(report);
    std::istringstream fields(*report);
    std::string word;
    long long figure = 0;
    fields >> word;
    ASSERT_EQ(word, "VOIPRESULT") << *report;
    for (int i = 0; i < 5; ++i) {
        fields >> figure;
    }
    EXPECT_EQ(figure, 10) << "all ten packets: " << *report;
}

TEST(QosPeerTest, ListensOnLoopbackOnlyAndStopsPromptly) {
    for (const char* address : {"0.0.0.0", "::", "example.org"}) {
        SCOPED_TRACE(address);
        QosPeer::Options options;
        options.listenAddress = address;
        EXPECT_THROW(QosPeer{options}, std::invalid_argument);
    }

    QosPeer::Options options;
    options.knobs.lineFaults[QosPeer::Stage::Answer] = QosPeer::LineFault::Stall;
    QosPeer peer(options);
    LineClient control(peer.port());
    ASSERT_NO_FATAL_FAILURE(openingExchange(control));
    control.sendLine("UDPTEST OUT " + std::to_string(freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM)) + " 5 +ID1");
    ASSERT_TRUE(peer.waitForEvents(EventKind::Request, 1, 5s));
    const auto before = std::chrono::steady_clock::now();
    peer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, tervane::testing::scaled(2s, 8s));
    EXPECT_EQ(control.readFor(2000ms), "");
    EXPECT_TRUE(control.closedByPeer());
}

}  // namespace

// The ports a test names to the peer come from below the ephemeral range, each one this test
// process's alone while it runs: parallel tests drawing from the same range get other ones.
TEST(TestPortsBelowTheEphemeralRange, AreDistinctAndClaimedForTheProcess) {
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 40; ++i) {
        const auto port = freeLoopbackPortBelowEphemeralRange(i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM);
        EXPECT_GE(port, 20000);
        EXPECT_LT(port, ephemeralLow);
        EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
        // The claim is in the system's abstract namespace, so another process cannot take it either.
        EXPECT_FALSE(tervane::testing::detail::claimForThisProcess(port)) << port;
    }
}
