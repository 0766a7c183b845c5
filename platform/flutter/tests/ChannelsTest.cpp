#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform_flutter/FlutterEventChannel.h"
#include "platform_flutter/FlutterMethodChannel.h"
#include "platform_flutter/InProcessMessenger.h"
#include "platform_foundation/Diagnostics.h"

namespace tervane::platform::flutter {
namespace {

using namespace std::chrono_literals;
using foundation::List;
using foundation::Map;

// Keeps what the stand-ins report, and restores the sink afterwards.
class ProblemLog {
public:
    ProblemLog() {
        previous_ = foundation::setProblemSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~ProblemLog() { foundation::setProblemSink(std::move(previous_)); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    foundation::ProblemSink previous_;
};

class ChannelsTest : public ::testing::Test {
protected:
    foundation::MainQueue queue;
    std::shared_ptr<InProcessMessenger> messenger = std::make_shared<InProcessMessenger>(queue);
};

TEST_F(ChannelsTest, CallsReachTheHandlerOnTheMainQueueAndEachKindOfReplyComesBack) {
    auto channel = FlutterMethodChannel::methodChannelWithName("tervane.varlo/vyl", messenger);
    std::vector<FlutterMethodCall> calls;
    bool onMain = true;
    channel->setMethodCallHandler([&](const FlutterMethodCall& call, FlutterResult result) {
        onMain = onMain && queue.isCurrent();
        calls.push_back(call);
        if (call.method == "value") {
            result(Map{{"uuid", "u"}, {"n", std::int64_t{1} << 40}});
        } else if (call.method == "error") {
            result(FlutterError::errorWithCode("123", "no arguments provided"));
        } else if (call.method == "string") {
            result("");
        } else {
            result(FlutterMethodNotImplemented);
        }
    });
    channel.reset();  // the messenger keeps the handler

    const auto value = messenger->call("tervane.varlo/vyl", "value", Map{{"k", List{1, 2.5}}});
    const auto error = messenger->call("tervane.varlo/vyl", "error");
    const auto string = messenger->call("tervane.varlo/vyl", "string");
    const auto unknown = messenger->call("tervane.varlo/vyl", "unknown");
    const auto nowhere = messenger->call("tervane.varlo/other", "value");
    ASSERT_TRUE(messenger->waitForAnswer(nowhere));
    EXPECT_TRUE(onMain);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], (FlutterMethodCall{"value", Map{{"k", List{1, 2.5}}}}));
    EXPECT_EQ(calls[1].arguments, Value());

    EXPECT_EQ(messenger->answerTo(value),
              OutLine::reply("tervane.varlo/vyl", Value(value), Map{{"uuid", "u"}, {"n", std::int64_t{1} << 40}}));
    EXPECT_EQ(messenger->answerTo(error), OutLine::error("tervane.varlo/vyl", Value(error), "123",
                                                         String::fromStdString("no arguments provided")));
    EXPECT_EQ(messenger->answerTo(string), OutLine::reply("tervane.varlo/vyl", Value(string), ""));
    EXPECT_EQ(messenger->answerTo(unknown), OutLine::notImplemented("tervane.varlo/vyl", Value(unknown)));
    EXPECT_EQ(messenger->answerTo(nowhere), OutLine::notImplemented("tervane.varlo/other", Value(nowhere)));
}

TEST_F(ChannelsTest, AReplyGoesOutOnceFromAnyThreadAndASecondIsReportedNotSent) {
    ProblemLog problems;
    auto channel = FlutterMethodChannel::methodChannelWithName("c", messenger);
    std::vector<std::thread> workers;
    channel->setMethodCallHandler([&](const FlutterMethodCall& call, FlutterResult result) {
        workers.emplace_back([call, result] {
            result(call.method);
            result(FlutterError::errorWithCode("late", "again"));
            result(FlutterMethodNotImplemented);
        });
    });
    const auto id = messenger->call("c", "first");
    ASSERT_TRUE(messenger->waitForAnswer(id));
    for (auto& w : workers) w.join();
    queue.runPending();
    EXPECT_EQ(messenger->lines(), (std::vector<OutLine>{OutLine::reply("c", Value(id), "first")}));
    EXPECT_EQ(problems.lines(), (std::vector<std::string>{"channel c: a second reply to \"first\" was dropped",
                                                          "channel c: a second reply to \"first\" was dropped"}));
    FlutterResult nobody;
    nobody(true);
    EXPECT_TRUE(nobody.replied());
    EXPECT_EQ(problems.lines().back(), "channel : a reply to \"\" has nobody to go to");
}

TEST_F(ChannelsTest, AReplyWithoutJsonFormBecomesAnEncodingError) {
    ProblemLog problems;
    FlutterMethodChannel("c", messenger).setMethodCallHandler([](const FlutterMethodCall&, FlutterResult result) {
        result(List{std::numeric_limits<double>::quiet_NaN()});
    });
    const auto id = messenger->call("c", "m");
    const auto answer = messenger->waitForAnswer(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, OutLine::Type::Error);
    EXPECT_EQ(answer->code, "encoding_error");
    EXPECT_EQ(answer->message.str(), "the reply has no JSON form: a number is not finite (JSON has no NaN or infinity)");
    EXPECT_EQ(problems.lines().size(), 1u);
}

TEST_F(ChannelsTest, RemovedHandlersAndLaterSessionsGetNoStaleAnswers) {
    auto channel = FlutterMethodChannel::methodChannelWithName("c", messenger);
    std::vector<FlutterResult> held;
    channel->setMethodCallHandler([&](const FlutterMethodCall&, FlutterResult result) { held.push_back(result); });
    const auto first = messenger->call("c", "m");
    queue.runPending();
    ASSERT_EQ(held.size(), 1u);
    messenger->close();
    messenger->attach();
    held[0]("too late");
    const auto second = messenger->call("c", "m");
    queue.runPending();
    held[1]("in time");
    EXPECT_FALSE(messenger->answerTo(first)) << "an answer for the earlier user interface reached the new one";
    EXPECT_EQ(messenger->answerTo(second), OutLine::reply("c", Value(second), "in time"));

    channel->setMethodCallHandler(nullptr);
    const auto third = messenger->call("c", "m");
    EXPECT_EQ(messenger->waitForAnswer(third), OutLine::notImplemented("c", Value(third)));
    EXPECT_EQ(messenger->registeredChannels(), (std::vector<std::string>{"c"}));
    EXPECT_FALSE(messenger->hasHandler("c"));
}

// A stream handler that keeps its sink, as the host's does.
class RecordingStreamHandler : public FlutterStreamHandler {
public:
    std::optional<FlutterError> onListenWithArguments(const Value& arguments, FlutterEventSink events) override {
        calls.push_back("listen " + arguments.debugText());
        sink = events;
        if (refuseListen) return FlutterError::errorWithCode("refused", "not now");
        return std::nullopt;
    }
    std::optional<FlutterError> onCancelWithArguments(const Value& arguments) override {
        calls.push_back("cancel " + arguments.debugText());
        return std::nullopt;
    }

    std::vector<std::string> calls;
    FlutterEventSink sink;
    bool refuseListen = false;
};

TEST_F(ChannelsTest, EventsFlowOnlyWhileTheirStreamIsTheActiveOne) {
    auto handler = std::make_shared<RecordingStreamHandler>();
    FlutterEventChannel::eventChannelWithName("s", messenger)->setStreamHandler(handler);

    handler->sink("before anyone listens");  // the empty sink drops
    const auto listen = messenger->listen("s", Map{{"a", 1}});
    EXPECT_EQ(messenger->waitForAnswer(listen), OutLine::reply("s", Value(listen), Value()));
    FlutterEventSink first = handler->sink;
    EXPECT_TRUE(first.isActive());
    first("one");
    first(FlutterError::errorWithCode("bad", "sample"));

    const auto again = messenger->listen("s");
    ASSERT_TRUE(messenger->waitForAnswer(again));
    EXPECT_FALSE(first.isActive());
    first("from the replaced stream");
    handler->sink("two");

    const auto cancel = messenger->cancel("s", "bye");
    EXPECT_EQ(messenger->waitForAnswer(cancel), OutLine::reply("s", Value(cancel), Value()));
    handler->sink("after cancel");
    const auto cancelAgain = messenger->cancel("s");
    EXPECT_EQ(messenger->waitForAnswer(cancelAgain),
              OutLine::error("s", Value(cancelAgain), "error", String::fromStdString("No active stream to cancel")));

    EXPECT_EQ(handler->calls, (std::vector<std::string>{"listen {\"a\":1}", "cancel null", "listen null", "cancel \"bye\""}));
    EXPECT_EQ(messenger->linesOn("s"),
              (std::vector<OutLine>{OutLine::reply("s", Value(listen), Value()), OutLine::event("s", "one"),
                                    OutLine::eventError("s", "bad", String::fromStdString("sample")),
                                    OutLine::reply("s", Value(again), Value()), OutLine::event("s", "two"),
                                    OutLine::reply("s", Value(cancel), Value()),
                                    OutLine::error("s", Value(cancelAgain), "error",
                                                   String::fromStdString("No active stream to cancel"))}));
}

TEST_F(ChannelsTest, EndOfStreamEndsTheSinkAndARefusedListenIsAnswered) {
    auto handler = std::make_shared<RecordingStreamHandler>();
    FlutterEventChannel("s", messenger).setStreamHandler(handler);
    messenger->waitForAnswer(messenger->listen("s"));
    handler->sink(FlutterEndOfEventStream);
    handler->sink("after the end");
    EXPECT_FALSE(handler->sink.isActive());

    handler->refuseListen = true;
    const auto refused = messenger->listen("s");
    EXPECT_EQ(messenger->waitForAnswer(refused),
              OutLine::error("s", Value(refused), "refused", String::fromStdString("not now")));
    const auto others = messenger->call("s", "pause");
    EXPECT_EQ(messenger->waitForAnswer(others), OutLine::notImplemented("s", Value(others)));
    const auto lines = messenger->linesOn("s");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], OutLine::endOfStream("s"));
    EXPECT_EQ(messenger->events("s").size(), 0u);
}

TEST_F(ChannelsTest, AnEndedSessionCancelsItsStreamsAndANewOneGetsNoneOfTheirEvents) {
    auto handler = std::make_shared<RecordingStreamHandler>();
    FlutterEventChannel("s", messenger).setStreamHandler(handler);
    std::vector<SessionEnd> ends;
    messenger->router().setCloseHandler([&](SessionEnd end) {
        EXPECT_TRUE(queue.isCurrent());
        ends.push_back(end);
    });
    messenger->waitForAnswer(messenger->listen("s"));
    FlutterEventSink sink = handler->sink;

    messenger->close();
    messenger->attach();
    sink("sent before the cancel has run");
    queue.runPending();
    EXPECT_EQ(ends, (std::vector<SessionEnd>{SessionEnd::CloseLine}));
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"listen null", "cancel null"}));
    EXPECT_FALSE(sink.isActive());
    EXPECT_TRUE(messenger->events("s").empty());

    // Opening a session while one is open ends that one.
    messenger->waitForAnswer(messenger->listen("s"));
    messenger->attach();
    queue.runPending();
    EXPECT_EQ(ends.back(), SessionEnd::Replaced);
    EXPECT_EQ(handler->calls.back(), "cancel null");
}

TEST_F(ChannelsTest, RawLinesAreRefusedWithAnErrorLine) {
    messenger->sendLine("{\"type\":\"call\"}");
    messenger->sendLine(std::string(kDefaultMaxLineBytes + 1, ' '));
    messenger->sendLine(R"({"type":"close"})");
    queue.runPending();
    const auto lines = messenger->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].code, "invalid_line");
    EXPECT_EQ(lines[0].message.str(), "a call line needs a non-empty \"channel\" string");
    EXPECT_EQ(lines[1].code, "line_too_long");
    EXPECT_EQ(lines[1].message.str(), "a line is longer than 1048576 bytes");
    const auto afterClose = messenger->call("c", "m");
    queue.runPending();
    EXPECT_FALSE(messenger->answerTo(afterClose)) << "the session ended with the close line";
}

TEST_F(ChannelsTest, SinksFromManyThreadsWhileTheStreamIsCancelled) {
    auto handler = std::make_shared<RecordingStreamHandler>();
    FlutterEventChannel("s", messenger).setStreamHandler(handler);
    messenger->waitForAnswer(messenger->listen("s"));
    const FlutterEventSink sink = handler->sink;
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) sink(Value(t * 1000 + i));
        });
    }
    go = true;
    const auto cancel = messenger->cancel("s");
    ASSERT_TRUE(messenger->waitForAnswer(cancel));
    for (auto& s : senders) s.join();
    // Nothing sent after the cancel's answer.
    const auto lines = messenger->linesOn("s");
    const auto answer = std::find_if(lines.begin(), lines.end(), [&](const OutLine& l) { return l.id == Value(cancel); });
    ASSERT_NE(answer, lines.end());
    EXPECT_EQ(std::count_if(answer, lines.end(), [](const OutLine& l) { return l.type == OutLine::Type::Event; }), 0);
    EXPECT_LE(messenger->events("s").size(), 800u);
}

TEST_F(ChannelsTest, ASinkThatOutlivesItsMessengerDropsQuietly) {
    auto handler = std::make_shared<RecordingStreamHandler>();
    FlutterEventChannel("s", messenger).setStreamHandler(handler);
    messenger->waitForAnswer(messenger->listen("s"));
    const FlutterEventSink sink = handler->sink;
    FlutterEventChannel("s", messenger).setStreamHandler(nullptr);
    messenger.reset();
    sink("nobody");
    SUCCEED();
}

}  // namespace
}  // namespace tervane::platform::flutter
