#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/StartedHost.h"
#include "Runner/Channels.h"
#include "Runner/ChannelSetup.h"
#include "Runner/ExecuteAsync.h"
#include "platform_flutter/FlutterViewController.h"
#include "platform_flutter/GeneratedPluginStandIns.h"

namespace tervane::host {
namespace {

namespace flutter = platform::flutter;
namespace foundation = platform::foundation;
using flutter::OutLine;
using foundation::Value;
using testing::StartedHost;
using namespace std::chrono_literals;

std::vector<std::string> tableOrder() {
    std::vector<std::string> names;
    for (const auto& entry : channels::inCreationOrder) names.emplace_back(entry.name);
    return names;
}

TEST(HostStartupTest, TheFlutterWindowGetsTheTwelveChannelsInOrderAndTheTenPlugins) {
    StartedHost host;
    EXPECT_EQ(host.messenger->registeredChannels(), tableOrder());
    EXPECT_TRUE(host.delegate->finishedLaunching());

    const auto window = host.delegate->mainFlutterWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->frame(), (flutter::Rect{360, 156, 1200, 768})) << "1200 by 768, centred";
    EXPECT_TRUE(window->displayed());
    EXPECT_TRUE(window->awoken());
    const auto controller = std::dynamic_pointer_cast<flutter::FlutterViewController>(window->contentViewController());
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->engine()->binaryMessenger(), host.messenger);
    const auto registrations = controller->pluginRegistrations();
    ASSERT_EQ(registrations.size(), flutter::kGeneratedPluginKeys.size());
    for (std::size_t i = 0; i < registrations.size(); ++i) {
        SCOPED_TRACE(registrations[i].key);
        EXPECT_EQ(registrations[i].key, flutter::kGeneratedPluginKeys[i]);
        EXPECT_EQ(registrations[i].plugins, (std::vector<std::string>{std::string(flutter::kGeneratedPluginKeys[i])}));
    }
}

TEST(HostStartupTest, WithoutAFlutterMainWindowNoChannelIsMadeAndTheLaunchCompletes) {
    for (const auto interface : {flutter::MainInterface::NoWindow, flutter::MainInterface::PlainWindow}) {
        SCOPED_TRACE(flutter::mainInterfaceName(interface));
        StartedHost host(interface);
        EXPECT_TRUE(host.messenger->registeredChannels().empty());
        EXPECT_TRUE(host.delegate->finishedLaunching());
        const auto id = host.messenger->call(std::string(channels::vyl), "stopMeasurement");
        const auto answer = host.messenger->waitForAnswer(id);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, OutLine::Type::NotImplemented) << "nothing handles the channel";
    }
}

TEST(HostStartupTest, ClosingTheMainWindowQuitsTheApplication) {
    StartedHost host;
    host.delegate->mainFlutterWindow()->close();
    EXPECT_TRUE(foundation::mainQueue().runUntil([&] { return host.application.isTerminated(); }, 5s));
}

// Listen and cancel keep the sink; the host's messages reach only the
// listener of the moment: without one they are dropped, never kept.
TEST(HostStartupTest, EventSinksFollowListenAndCancelAndDropWhatNobodyHears) {
    StartedHost host;
    const std::string status(channels::vylMeasurementStatus);
    auto& messenger = *host.messenger;
    const auto send = [&](std::string text) {
        host.delegate->sendOnSink(&AppDelegate::vylMeasurementStatusEventSink, std::move(text));
        foundation::mainQueue().runPending();
    };

    send("before anyone listened");
    EXPECT_FALSE(host.delegate->vylMeasurementStatusEventSink);
    ASSERT_TRUE(messenger.waitForAnswer(messenger.listen(status)));
    EXPECT_TRUE(host.delegate->vylMeasurementStatusEventSink);
    send("one");
    ASSERT_TRUE(messenger.waitForAnswer(messenger.listen(status))) << "a second listen replaces the sink";
    send("two");
    ASSERT_TRUE(messenger.waitForAnswer(messenger.cancel(status)));
    EXPECT_FALSE(host.delegate->vylMeasurementStatusEventSink);
    send("while nobody listens");
    ASSERT_TRUE(messenger.waitForAnswer(messenger.listen(status)));
    send("three");
    EXPECT_EQ(messenger.events(status), (std::vector<Value>{Value("one"), Value("two"), Value("three")}));
    EXPECT_TRUE(messenger.events(std::string(channels::vylQos)).empty()) << "each sink is its own";
}

TEST(HostStartupTest, WorkOutcomesBecomeReplies) {
    struct Case {
        const char* name;
        std::function<WorkResult()> work;
        OutLine::Type type;
        Value result;
        std::string code;
        std::string message;
    };
    const auto error = OutLine::Type::Error;
    const Case cases[] = {
        {"no value", [] { return WorkResult(); }, error, {}, "123", "json encoding error"},
        {"server_error", [] { return WorkResult(Value("server_error")); }, error, {}, "server_error", "server error"},
        {"another string", [] { return WorkResult(Value("{\"a\": 1}")); }, OutLine::Type::Reply, Value("{\"a\": 1}"),
         "", ""},
        {"the empty string", [] { return WorkResult(Value("")); }, OutLine::Type::Reply, Value(""), "", ""},
        {"a boolean", [] { return WorkResult(Value(true)); }, OutLine::Type::Reply, Value(true), "", ""},
        {"an error of the work's own",
         [] { return WorkResult(flutter::FlutterError::errorWithCode("123456", "could not")); }, error, {}, "123456",
         "could not"},
        {"a work that throws", []() -> WorkResult { throw std::runtime_error("boom"); }, error, {}, "123",
         "json encoding error"},
    };
    auto messenger = std::make_shared<flutter::InProcessMessenger>();
    const Case* current = nullptr;
    createMethodChannel("test/work", messenger, [&](const flutter::FlutterMethodCall&, const flutter::FlutterResult& r) {
        executeAsync(current->work, r);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        const auto id = messenger->call("test/work", "any");
        const auto answer = messenger->waitForAnswer(id);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, c.type);
        if (c.type == OutLine::Type::Reply) {
            EXPECT_EQ(answer->value, c.result);
        } else {
            EXPECT_EQ(answer->code, c.code);
            EXPECT_EQ(answer->message.str(), c.message);
        }
    }
    foundation::mainQueue().runUntil([] { return false; }, 100ms);
    EXPECT_EQ(messenger->lines().size(), std::size(cases)) << "one answer per call, no more";
}

TEST(HostStartupTest, AHandlerThatThrowsStillAnswersOnceAndOnlyOnce) {
    auto messenger = std::make_shared<flutter::InProcessMessenger>();
    createMethodChannel("test/throws", messenger, [](const flutter::FlutterMethodCall& call,
                                                     const flutter::FlutterResult& result) {
        if (call.method == "afterReplying") result(Value("answered"));
        throw std::runtime_error("handler failed");
    });
    const auto before = messenger->waitForAnswer(messenger->call("test/throws", "beforeReplying"));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->type, OutLine::Type::Error);
    EXPECT_EQ(before->code, "123");
    const auto after = messenger->waitForAnswer(messenger->call("test/throws", "afterReplying"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value, Value("answered"));
    foundation::mainQueue().runUntil([] { return false; }, 100ms);
    EXPECT_EQ(messenger->lines().size(), 2u);
}

}  // namespace
}  // namespace tervane::host
