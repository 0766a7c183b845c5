// The line connection over real loopback sockets: a scripted server for the
// line rules and the failures, the QoS peer for TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TcpConnection.h"
#include "peers/QosPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "support/FreePort.h"
#include "support/RecordingChannel.h"
#include "support/ScriptedTcpServer.h"
#include "support/TimeFactor.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::QosPeer;
using tervane::testing::ScopedLogCapture;
using tervane::testing::ScriptedTcpServer;
using tervane::testing::scaled;
using tervane::testing::TrustedTestCertificates;
using After = ScriptedTcpServer::After;

namespace {

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

constexpr const char* readFailure = "|t_127.0.0.1:";

TEST(TcpConnectionTest, LinesAsTheServerSendsThem) {
    // Each read is one line, whatever the segments; an absent value is a failed read.
    struct Case {
        const char* name;
        ScriptedTcpServer::Script script;
        std::vector<std::optional<std::string>> lines;
    };
    const Case cases[] = {
        {"carriage return stays", {"abc\r\n", After::StayOpen}, {"abc\r"}},
        {"two lines in one segment", {"first\nsecond\n", After::HalfClose}, {"first", "second", std::nullopt}},
        {"empty line", {"\nx\n", After::StayOpen}, {"", "x"}},
        {"cut off mid-line", {"par", After::HalfClose}, {std::nullopt}},
        {"longest line", {std::string(TcpConnection::maxLineLength, 'x') + "\n", After::StayOpen},
         {std::string(TcpConnection::maxLineLength, 'x')}},
        {"one byte too long", {std::string(TcpConnection::maxLineLength + 1, 'x') + "\nnext\n", After::StayOpen},
         {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTcpServer server(c.script);
        TcpConnection connection("127.0.0.1", server.port(), false, "t");
        connection.setOperationTimeout(tervane::testing::scaled(2000ms));
        ASSERT_TRUE(connection.connect());
        for (const auto& expected : c.lines) {
            EXPECT_EQ(connection.tryReadLine(), expected);
        }
    }
}

std::string repeated(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

TEST(TcpConnectionTest, BlocksUpToTheFirstEmptyLine) {
    struct Case {
        const char* name;
        ScriptedTcpServer::Script script;
        std::string block;
    };
    const Case cases[] = {
        {"two lines and the empty one", {"A\nB\n\nrest\n", After::StayOpen}, "A\nB\n\n"},
        {"a lone empty line", {"\n", After::StayOpen}, "\n"},
        {"closed before the empty line", {"A\n", After::HalfClose}, ""},
        {"no empty line within the block limit", {repeated("line\n", 20000), After::StayOpen}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTcpServer server(c.script);
        TcpConnection connection("127.0.0.1", server.port(), false, "t");
        connection.setOperationTimeout(tervane::testing::scaled(2000ms));
        ASSERT_TRUE(connection.connect());
        EXPECT_EQ(connection.readMultiLine(), c.block);
    }
}

TEST(TcpConnectionTest, WritesExactlyTheBytesAskedFor) {
    ScriptedTcpServer server({"", After::StayOpen});
    {
        TcpConnection connection("127.0.0.1", server.port(), false, "t");
        ASSERT_TRUE(connection.connect());
        connection.sendMessage("PING");
        connection.sendMessageWithoutEndl("raw\r\n");
        connection.sendMessageWithoutEndl("");
        EXPECT_TRUE(connection.close());
        // Still usable after close.
        connection.sendMessage("after close");
    }
    EXPECT_EQ(server.received(), "PING\nraw\r\nafter close\n");
}

// The address reached stands in for the connection's own host name only: UDP tests that go to
// the same server use it, those to any other host their own name.
TEST(TcpConnectionTest, TheAddressReachedStandsInForItsOwnHostName) {
    ScriptedTcpServer server({"", After::StayOpen});  // on 127.0.0.1 only
    TcpConnection connection("localhost", server.port(), false, "t");
    EXPECT_FALSE(connection.connectedAddress().has_value());
    EXPECT_EQ(connection.addressFor("localhost"), "localhost");
    ASSERT_TRUE(connection.connect());
    EXPECT_EQ(connection.connectedAddress(), "127.0.0.1");
    EXPECT_EQ(connection.addressFor("localhost"), "127.0.0.1");
    EXPECT_EQ(connection.addressFor("qos.example"), "qos.example");
    EXPECT_EQ(connection.addressFor("::1"), "::1");
}

TEST(TcpConnectionTest, NothingHappensBeforeConnect) {
    ScopedLogCapture log("TcpConnection");
    TcpConnection connection("127.0.0.1", 9, false, "t");
    EXPECT_FALSE(connection.hasSocket());
    EXPECT_EQ(connection.readLine(), "");
    EXPECT_EQ(connection.readMultiLine(), "");
    connection.sendMessage("PING");
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(connection.debugStr(), "t_127.0.0.1:9");
}

TEST(TcpConnectionTest, FailuresOfConnectNameTheirStep) {
    const auto& certificates = TrustedTestCertificates::certificates();
    QosPeer::Options untrusted;
    untrusted.tls = certificates.unknownCa();
    QosPeer unknownCa(untrusted);
    QosPeer::Options misnamed;
    misnamed.tls = certificates.wrongHost();
    QosPeer wrongHost(misnamed);
    ScriptedTcpServer silent({"", After::StayOpen});  // accepts, never speaks TLS

    // A port nobody listens on, claimed so that no other test starts a server there.
    const int closedPort = tervane::testing::freeLoopbackPortBelowEphemeralRange();

    // Only the silent server is ended by the time-out; for the others it is room (a loaded
    // machine may take longer than the silent case's limit to resolve "localhost").
    const auto room = scaled(std::chrono::milliseconds(10s));
    struct Case {
        const char* name;
        std::string host;
        int port;
        bool tls;
        const char* prefix;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", closedPort, false, "connect", room},
        // A label longer than 63 bytes is refused by the resolver itself,
        // before any query could leave the machine.
        {"name that cannot resolve", std::string(64, 'a') + ".test", 80, false, "resolve", room},
        {"chain of an unknown CA", "localhost", unknownCa.port(), true, "handshake", room},
        {"certificate of another host", "localhost", wrongHost.port(), true, "handshake", room},
        {"no handshake before the time-out", "127.0.0.1", silent.port(), true, "handshake", 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpConnection connection(c.host, c.port, c.tls, "t");
        connection.setOperationTimeout(c.timeout);
        const auto started = std::chrono::steady_clock::now();
        try {
            connection.connect();
            ADD_FAILURE() << "connect did not throw";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
        // A connection that is not usable reached no address, though its TCP connect may have.
        EXPECT_FALSE(connection.connectedAddress().has_value()) << *connection.connectedAddress();
        EXPECT_EQ(connection.addressFor(c.host), c.host);
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.timeout + scaled(2500ms));
    }
}

TEST(TcpConnectionTest, TlsVerifiesTheTestCaAndNamesTheHost) {
    QosPeer::Options options;
    options.tls = TrustedTestCertificates::certificates().server();
    QosPeer peer(options);
    struct Case {
        const char* host;
        const char* serverName;
    };
    for (const Case c : {Case{"localhost", "server name: localhost"}, Case{"127.0.0.1", "no server name"}}) {
        SCOPED_TRACE(c.host);
        peer.clearEvents();
        TcpConnection connection(c.host, peer.port(), true, "t");
        ASSERT_TRUE(connection.connect());
        EXPECT_TRUE(connection.hasSocket());
        EXPECT_EQ(connection.readLine(), "QOS-PEER loopback QoS test server");
        ASSERT_TRUE(peer.waitForEvents(QosPeer::EventKind::Connected, 1, 5s));
        EXPECT_EQ(peer.events(QosPeer::EventKind::Connected)[0].detail, c.serverName);
    }
}

TEST(TcpConnectionTest, SilentOrEndlessServerEndsTheReadInTime) {
    struct Case {
        const char* name;
        ScriptedTcpServer::Script script;
    };
    const Case cases[] = {
        {"silent", {"", After::StayOpen}},
        {"silent after half a line", {"half", After::StayOpen}},
        {"endless line", {std::string(3 * TcpConnection::maxLineLength, 'z'), After::StayOpen}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log("TcpConnection");
        ScriptedTcpServer server(c.script);
        TcpConnection connection("127.0.0.1", server.port(), false, "t");
        ASSERT_TRUE(connection.connect());
        // The read's deadline only: a loaded machine may take longer than it to resolve and connect.
        connection.limitTo(300ms);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(connection.tryReadLine(), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms + scaled(1700ms));
        EXPECT_TRUE(log->hasStartingWith(Poco::Message::PRIO_ERROR, readFailure));
        // The deadline has passed: later steps fail at once.
        EXPECT_EQ(connection.readLine(), "");
    }
}

}  // namespace
