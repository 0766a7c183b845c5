#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LineClient.h"
#include "platform_flutter/FlutterEventChannel.h"
#include "platform_flutter/FlutterMethodChannel.h"
#include "platform_flutter/SocketMessengerServer.h"
#include "platform_foundation/Diagnostics.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace tervane::platform::flutter {
namespace {

using namespace std::chrono_literals;
using foundation::Map;
using testing::LineClient;
using testing::MainThread;
using tervane::testing::eventually;
using tervane::testing::TempDir;

// Keeps its sink and counts its calls; called on the main queue.
class StreamHandler : public FlutterStreamHandler {
public:
    std::optional<FlutterError> onListenWithArguments(const Value&, FlutterEventSink events) override {
        std::lock_guard lock(mutex);
        sink = events;
        ++listens;
        return std::nullopt;
    }
    std::optional<FlutterError> onCancelWithArguments(const Value&) override {
        std::lock_guard lock(mutex);
        ++cancels;
        return std::nullopt;
    }
    FlutterEventSink currentSink() {
        std::lock_guard lock(mutex);
        return sink;
    }
    int cancelCount() {
        std::lock_guard lock(mutex);
        return cancels;
    }

    std::mutex mutex;
    FlutterEventSink sink;
    int listens = 0;
    int cancels = 0;
};

class SocketMessengerServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_shared<SocketMessengerServer>(options(), queue);
        FlutterMethodChannel("test/echo", server).setMethodCallHandler([this](const FlutterMethodCall& call, FlutterResult result) {
            if (call.method == "echo") {
                result(call.arguments);
            } else if (call.method == "hold") {
                std::lock_guard lock(heldMutex);
                held.push_back(result);
            } else {
                result(FlutterMethodNotImplemented);
            }
        });
        FlutterEventChannel("test/stream", server).setStreamHandler(stream);
        server->setCloseHandler([this](SessionEnd end) {
            std::lock_guard lock(endsMutex);
            ends.push_back(end);
        });
    }

    virtual SocketMessengerOptions options() {
        SocketMessengerOptions o;
        o.socketPath = dir.path() / "channels.sock";
        o.maxLineBytes = 4096;
        return o;
    }

    std::vector<SessionEnd> sessionEnds() {
        std::lock_guard lock(endsMutex);
        return ends;
    }

    // The sink, sent to on the main queue as the host does.
    void sendEvent(Value value) {
        queue.async([this, value] { stream->currentSink()(value); });
    }

    TempDir dir{"vyl-socket-"};
    foundation::MainQueue queue;
    std::shared_ptr<StreamHandler> stream = std::make_shared<StreamHandler>();
    std::shared_ptr<SocketMessengerServer> server;
    std::mutex heldMutex;
    std::vector<FlutterResult> held;
    std::mutex endsMutex;
    std::vector<SessionEnd> ends;
};

TEST_F(SocketMessengerServerTest, CallsListensAndEventsTravelAsLines) {
    server->start();
    MainThread mainThread(queue);
    struct stat info {};
    ASSERT_EQ(::stat(server->socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    LineClient client(server->socketPath());
    client.sendLine(R"({"type":"call","channel":"test/echo","method":"echo","arguments":{"n":1,"d":1.0,"s":"\u00e9"},"id":1})");
    EXPECT_EQ(client.readLine(), R"({"type":"reply","channel":"test/echo","id":1,"result":{"n":1,"d":1.0,"s":"é"}})");

    client.send("{\"type\":\"listen\",\"channel\":\"test/stream\",\"id\":\"l\"}\r\n\n   \n");
    EXPECT_EQ(client.readLine(), R"({"type":"reply","channel":"test/stream","id":"l","result":null})");
    sendEvent("{\"type\": \"CPU_RAM_MESSAGE\"}");
    sendEvent(Map{{"seq", 2}});
    EXPECT_EQ(client.readLine(), R"({"type":"event","channel":"test/stream","value":"{\"type\": \"CPU_RAM_MESSAGE\"}"})");
    EXPECT_EQ(client.readLine(), R"({"type":"event","channel":"test/stream","value":{"seq":2}})");

    client.sendLine(R"({"type":"call","channel":"test/echo","method":"other","id":2})");
    EXPECT_EQ(client.readLine(), R"({"type":"not-implemented","channel":"test/echo","id":2})");
    client.sendLine(R"({"type":"call","channel":"nobody/here","method":"m","id":3})");
    EXPECT_EQ(client.readLine(), R"({"type":"not-implemented","channel":"nobody/here","id":3})");
    client.sendLine(R"({"type":"cancel","channel":"test/stream"})");
    EXPECT_EQ(client.readLine(), R"({"type":"reply","channel":"test/stream","id":null,"result":null})");
    sendEvent("after the cancel");
    client.sendLine(R"({"type":"call","channel":"test/echo","method":"echo","arguments":"last","id":4})");
    EXPECT_EQ(client.readLine(), R"({"type":"reply","channel":"test/echo","id":4,"result":"last"})")
        << "an event after the cancel came through";
    EXPECT_TRUE(server->hasClient());
    EXPECT_EQ(server->registeredChannels(), (std::vector<std::string>{"test/echo", "test/stream"}));
}

TEST_F(SocketMessengerServerTest, BadLinesGetErrorLinesAndTheConnectionGoesOn) {
    server->start();
    MainThread mainThread(queue);
    LineClient client(server->socketPath());
    client.sendLine("this is not json");
    EXPECT_EQ(client.readLine(),
              R"({"type":"error","channel":null,"id":null,"code":"invalid_line","message":"not JSON: invalid JSON near byte 2","details":null})");
    client.sendLine(R"({"type":"call","channel":"test/echo","method":"echo","id":[5]})");
    EXPECT_EQ(client.readLine(),
              R"({"type":"error","channel":"test/echo","id":null,"code":"invalid_line","message":"\"id\" is an integer or a string","details":null})");
    client.sendLine(R"({"type":"call","channel":"test/echo","method":"echo","arguments":")" + std::string(5000, 'x') + R"(","id":6})");
    EXPECT_EQ(client.readLine(),
              R"({"type":"error","channel":null,"id":null,"code":"line_too_long","message":"a line is longer than 4096 bytes","details":null})");
    // A long line sent in pieces is answered once and skipped to its newline.
    client.send(std::string(3000, 'y'));
    std::this_thread::sleep_for(20ms);
    client.send(std::string(3000, 'y'));
    std::this_thread::sleep_for(20ms);
    client.send(std::string(3000, 'y') + "\n");
    EXPECT_EQ(client.readLine()->find("line_too_long") != std::string::npos, true);
    client.sendLine(R"({"type":"call","channel":"test/echo","method":"echo","arguments":[true],"id":7})");
    EXPECT_EQ(client.readLine(), R"({"type":"reply","channel":"test/echo","id":7,"result":[true]})");
}

TEST_F(SocketMessengerServerTest, OneUserInterfaceAtATimeAndCloseEndsTheSession) {
    server->start();
    MainThread mainThread(queue);
    auto first = std::make_unique<LineClient>(server->socketPath());
    first->sendLine(R"({"type":"listen","channel":"test/stream","id":1})");
    ASSERT_TRUE(first->readLine());

    LineClient second(server->socketPath());
    EXPECT_EQ(second.readLine(),
              R"({"type":"error","channel":null,"id":null,"code":"busy","message":"another user interface is attached","details":null})");
    EXPECT_TRUE(second.waitForHangUp());

    first->sendLine(R"({"type":"call","channel":"test/echo","method":"hold","id":2})");
    EXPECT_TRUE(eventually([&] { std::lock_guard lock(heldMutex); return held.size() == 1; }));
    first->sendLine(R"({"type":"close"})");
    EXPECT_TRUE(first->waitForHangUp());
    EXPECT_TRUE(eventually([&] { return sessionEnds() == std::vector<SessionEnd>{SessionEnd::CloseLine}; }));
    EXPECT_EQ(stream->cancelCount(), 1) << "the stream it listened to was cancelled";
    EXPECT_TRUE(eventually([&] { return !server->hasClient(); }));

    LineClient third(server->socketPath());
    {
        std::lock_guard lock(heldMutex);
        held[0]("meant for the first user interface");
    }
    sendEvent("nobody listens in this session");
    third.sendLine(R"({"type":"call","channel":"test/echo","method":"echo","arguments":3,"id":3})");
    EXPECT_EQ(third.readLine(), R"({"type":"reply","channel":"test/echo","id":3,"result":3})");
}

// The old connection's end and the new connection often arrive in the same
// poll round; the new one must not be taken for a second user interface.
TEST_F(SocketMessengerServerTest, AnImmediateReconnectAfterTheEndIsNeverBusy) {
    server->start();
    MainThread mainThread(queue);
    struct Way {
        const char* name;
        bool closeLine;
    };
    constexpr int rounds = 100;
    for (const Way& way : {Way{"close line, then hang-up", true}, Way{"hang-up alone", false}}) {
        SCOPED_TRACE(way.name);
        int busy = 0;
        auto client = std::make_unique<LineClient>(server->socketPath());
        for (int i = 0; i < rounds; ++i) {
            const std::string id = std::to_string(i);
            std::optional<std::string> reply;
            try {
                client->sendLine(R"({"type":"call","channel":"test/echo","method":"echo","arguments":1,"id":)" + id +
                                 "}");
                reply = client->readLine();
            } catch (const std::runtime_error&) {
                reply = "refused and closed before the call went out";
            }
            ASSERT_TRUE(reply) << "round " << i;
            if (reply->find(R"("code":"busy")") != std::string::npos || reply->rfind("refused", 0) == 0) {
                ++busy;
            } else {
                ASSERT_EQ(*reply, R"({"type":"reply","channel":"test/echo","id":)" + id + R"(,"result":1})");
            }
            if (way.closeLine) client->sendLine(R"({"type":"close"})");
            client.reset();  // hung up before the new connection is made
            client = std::make_unique<LineClient>(server->socketPath());
        }
        client.reset();
        EXPECT_EQ(busy, 0) << "of " << rounds << " reconnects";
        EXPECT_TRUE(eventually([&] { return !server->hasClient(); }));
    }
}

TEST_F(SocketMessengerServerTest, ALostConnectionCancelsItsStreams) {
    server->start();
    MainThread mainThread(queue);
    {
        LineClient client(server->socketPath());
        client.sendLine(R"({"type":"listen","channel":"test/stream","id":1})");
        ASSERT_TRUE(client.readLine());
    }
    EXPECT_TRUE(eventually([&] { return sessionEnds() == std::vector<SessionEnd>{SessionEnd::Disconnected}; }));
    EXPECT_EQ(stream->cancelCount(), 1);
}

TEST_F(SocketMessengerServerTest, AUserInterfaceThatDoesNotReadIsDisconnected) {
    std::vector<std::string> problems;
    std::mutex problemsMutex;
    auto previous = foundation::setProblemSink([&](std::string_view line) {
        std::lock_guard lock(problemsMutex);
        problems.emplace_back(line);
    });
    server.reset();
    auto o = options();
    o.maxPendingOutputBytes = 64 * 1024;
    server = std::make_shared<SocketMessengerServer>(o, queue);
    FlutterEventChannel("test/stream", server).setStreamHandler(stream);
    server->setCloseHandler([this](SessionEnd end) {
        std::lock_guard lock(endsMutex);
        ends.push_back(end);
    });
    server->start();
    MainThread mainThread(queue);
    LineClient client(server->socketPath());
    client.sendLine(R"({"type":"listen","channel":"test/stream","id":1})");
    ASSERT_TRUE(client.readLine());
    const std::string big(8 * 1024, 'z');
    for (int i = 0; i < 400 && !eventually([&] { return !sessionEnds().empty(); }, 1ms); ++i) {
        sendEvent(big);
    }
    EXPECT_TRUE(eventually([&] { return sessionEnds() == std::vector<SessionEnd>{SessionEnd::Disconnected}; }));
    foundation::setProblemSink(std::move(previous));
    std::lock_guard lock(problemsMutex);
    EXPECT_NE(std::find(problems.begin(), problems.end(),
                        "channel socket: the user interface does not read its lines; disconnected"),
              problems.end());
}

TEST_F(SocketMessengerServerTest, ExistingPathsAreLeftAloneAndOnlyItsOwnSocketIsRemoved) {
    const auto path = server->socketPath();
    std::ofstream(path) << "someone else's file";
    try {
        server->start();
        FAIL() << "started on an existing path";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("the path exists (it is left alone)"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    std::filesystem::remove(path);

    server->start();
    EXPECT_TRUE(std::filesystem::exists(path));
    server->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    server->stop();

    // A socket file that was replaced while the server ran is not removed.
    SocketMessengerOptions o = options();
    auto other = std::make_shared<SocketMessengerServer>(o, queue);
    other->start();
    std::filesystem::remove(path);
    std::ofstream(path) << "replaced";
    other->stop();
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    std::filesystem::remove(path);

    SocketMessengerOptions tooLong;
    tooLong.socketPath = dir.path() / std::string(120, 'p');
    SocketMessengerServer longPath(tooLong, queue);
    EXPECT_THROW(longPath.start(), std::system_error);
}

TEST_F(SocketMessengerServerTest, EventsWithoutAUserInterfaceAreDropped) {
    server->start();
    server->sendOnChannel("test/stream", std::string("[1]"));
    server->sendOnChannel("test/stream", std::nullopt);
    MainThread mainThread(queue);
    LineClient client(server->socketPath());
    client.sendLine(R"({"type":"call","channel":"test/echo","method":"echo","id":1})");
    EXPECT_EQ(client.readLine(), R"({"type":"reply","channel":"test/echo","id":1,"result":null})");
}

TEST_F(SocketMessengerServerTest, ManyEventsFromABackgroundThreadArriveInOrder) {
    server->start();
    MainThread mainThread(queue);
    LineClient client(server->socketPath());
    client.sendLine(R"({"type":"listen","channel":"test/stream","id":1})");
    ASSERT_TRUE(client.readLine());
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) sendEvent(i);
    });
    for (int i = 0; i < 2000; ++i) {
        const auto line = client.readLine();
        ASSERT_TRUE(line) << i;
        ASSERT_EQ(*line, R"({"type":"event","channel":"test/stream","value":)" + std::to_string(i) + "}");
    }
    producer.join();
}

TEST(PrivateSocketDirectoryTest, IsPrivateAndRemovedOnlyWhenEmpty) {
    std::filesystem::path kept;
    {
        PrivateSocketDirectory dir("vyl-private-");
        struct stat info {};
        ASSERT_EQ(::stat(dir.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(dir.socketPath().filename(), "channels.sock");
        kept = dir.path();
        std::ofstream(dir.path() / "left") << "x";
    }
    EXPECT_TRUE(std::filesystem::exists(kept / "left")) << "a directory with files must not be removed";
    std::filesystem::remove(kept / "left");
    std::filesystem::remove(kept);
    std::filesystem::path empty;
    {
        PrivateSocketDirectory dir("vyl-private-");
        empty = dir.path();
    }
    EXPECT_FALSE(std::filesystem::exists(empty));
}

}  // namespace
}  // namespace tervane::platform::flutter
