#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "platform_flutter/Application.h"
#include "platform_flutter/FlutterViewController.h"
#include "platform_flutter/GeneratedPluginStandIns.h"
#include "platform_flutter/InProcessMessenger.h"

namespace tervane::platform::flutter {
namespace {

using namespace std::chrono_literals;

// Stands for the host's window: its set-up is what the host's awakeFromNib does.
class TestMainWindow : public Window {
public:
    void awakeFromNib() override {
        auto controller = std::make_shared<FlutterViewController>();
        setContentViewController(controller);
        setFrame(Rect{0, 0, 1200, 768}, true);
        center();
        ConnectivityPlugin::registerWithRegistrar(*controller->registrarForPlugin(std::string(ConnectivityPlugin::kKey)));
        Window::awakeFromNib();
    }
};

class RecordingDelegate : public FlutterAppDelegate {
public:
    void applicationDidFinishLaunching(const foundation::Notification& notification) override {
        const auto window = mainFlutterWindow();
        sawWindow = window != nullptr;
        sawFlutterContent =
            window && std::dynamic_pointer_cast<FlutterViewController>(window->contentViewController()) != nullptr;
        launchName = notification.name;
        FlutterAppDelegate::applicationDidFinishLaunching(notification);
        if (afterLaunch) afterLaunch();
    }
    bool applicationShouldTerminateAfterLastWindowClosed(Application&) override { return true; }
    void applicationWillTerminate(const foundation::Notification&) override { willTerminate = true; }

    bool sawWindow = false;
    bool sawFlutterContent = false;
    bool willTerminate = false;
    std::string launchName;
    std::function<void()> afterLaunch;
};

TEST(AppObjectsTest, StartUpSeesTheMainWindowTheInterfaceHolds) {
    struct Case {
        const char* name;
        MainInterface interface;
        bool window;
        bool flutterContent;
    };
    const Case cases[] = {
        {"the host's window", MainInterface::FlutterWindow, true, true},
        {"no window", MainInterface::NoWindow, false, false},
        {"content that is not Flutter", MainInterface::PlainWindow, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        foundation::MainQueue queue;
        Application application(queue);
        auto delegate = std::make_shared<RecordingDelegate>();
        application.finishLaunching(delegate, {c.interface, [] { return std::make_shared<TestMainWindow>(); }});
        EXPECT_EQ(delegate->sawWindow, c.window);
        EXPECT_EQ(delegate->sawFlutterContent, c.flutterContent);
        EXPECT_TRUE(delegate->finishedLaunching()) << "the base's part of the launch ran";
        EXPECT_EQ(delegate->launchName, "NSApplicationDidFinishLaunchingNotification");
        EXPECT_EQ(application.windows().size(), c.window ? 1u : 0u);
        if (c.window) {
            EXPECT_TRUE(application.windows().front()->awoken());
        }
    }
}

TEST(AppObjectsTest, TheHostsWindowSetUpAndItsPluginRegistrations) {
    foundation::MainQueue queue;
    Application application(queue);
    auto delegate = std::make_shared<RecordingDelegate>();
    application.finishLaunching(delegate, {MainInterface::FlutterWindow, [] { return std::make_shared<TestMainWindow>(); }});
    const auto window = delegate->mainFlutterWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->frame(), (Rect{360, 156, 1200, 768}));
    EXPECT_TRUE(window->displayed());
    const auto controller = std::dynamic_pointer_cast<FlutterViewController>(window->contentViewController());
    ASSERT_TRUE(controller);
    EXPECT_TRUE(controller->engine()->binaryMessenger());
    EXPECT_EQ(controller->pluginRegistrations(),
              (std::vector<PluginRegistration>{{"ConnectivityPlugin", {"ConnectivityPlugin"}}}));
}

TEST(AppObjectsTest, TheTenPluginStandInsRecordTheirRegistrationsInOrder) {
    FlutterViewController controller(std::make_shared<FlutterEngine>(std::make_shared<InProcessMessenger>()));
    auto registrar = [&](std::string_view key) { return controller.registrarForPlugin(std::string(key)); };
    ConnectivityPlugin::registerWithRegistrar(*registrar("ConnectivityPlugin"));
    DeviceInfoPlugin::registerWithRegistrar(*registrar("DeviceInfoPlugin"));
    GeolocationPlugin::registerWithRegistrar(*registrar("GeolocationPlugin"));
    PackageInfoPlugin::registerWithRegistrar(*registrar("PackageInfoPlugin"));
    PathProviderPlugin::registerWithRegistrar(*registrar("PathProviderPlugin"));
    CrashReportingPlugin::registerWithRegistrar(*registrar("CrashReportingPlugin"));
    SharedPreferencesPlugin::registerWithRegistrar(*registrar("SharedPreferencesPlugin"));
    UrlLauncherPlugin::registerWithRegistrar(*registrar("UrlLauncherPlugin"));
    KeepAwakePlugin::registerWithRegistrar(*registrar("KeepAwakePlugin"));
    WindowSizePlugin::registerWithRegistrar(*registrar("WindowSizePlugin"));
    registrar("Unused");

    const auto registrations = controller.pluginRegistrations();
    ASSERT_EQ(registrations.size(), 11u);
    for (std::size_t i = 0; i < kGeneratedPluginKeys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(registrations[i].key, kGeneratedPluginKeys[i]);
        EXPECT_EQ(registrations[i].plugins, (std::vector<std::string>{std::string(kGeneratedPluginKeys[i])}));
    }
    EXPECT_TRUE(registrations.back().plugins.empty());
    EXPECT_EQ(registrar("x")->messenger(), controller.engine()->binaryMessenger());
}

TEST(AppObjectsTest, EnginesTakeTheDefaultMessengerTheHostInstalled) {
    auto installed = std::make_shared<InProcessMessenger>();
    FlutterEngine::setDefaultBinaryMessenger(installed);
    EXPECT_EQ(FlutterViewController().engine()->binaryMessenger(), installed);
    FlutterEngine::setDefaultBinaryMessenger(nullptr);
    const auto fresh = FlutterViewController().engine()->binaryMessenger();
    EXPECT_NE(fresh, installed);
    EXPECT_TRUE(std::dynamic_pointer_cast<InProcessMessenger>(fresh));
}

TEST(AppObjectsTest, RunEndsWhenTheLastWindowClosesAndTheDelegateAgrees) {
    foundation::MainQueue queue;
    Application application(queue);
    auto delegate = std::make_shared<RecordingDelegate>();
    std::thread::id launchThread;
    delegate->afterLaunch = [&] {
        launchThread = std::this_thread::get_id();
        queue.async([&] { delegate->mainFlutterWindow()->close(); });
    };
    EXPECT_EQ(application.run(delegate, {MainInterface::FlutterWindow, {}}), 0);
    EXPECT_EQ(launchThread, std::this_thread::get_id());
    EXPECT_TRUE(delegate->willTerminate);
    EXPECT_TRUE(application.isTerminated());
    EXPECT_TRUE(application.windows().empty());
}

TEST(AppObjectsTest, TerminateFromAnotherThreadEndsRun) {
    foundation::MainQueue queue;
    Application application(queue);
    auto delegate = std::make_shared<RecordingDelegate>();
    std::promise<void> launched;
    delegate->afterLaunch = [&] { launched.set_value(); };
    std::thread stopper([&] {
        launched.get_future().wait();
        application.terminate();
    });
    EXPECT_EQ(application.run(delegate, {MainInterface::NoWindow, {}}), 0);
    stopper.join();
    EXPECT_TRUE(delegate->willTerminate);
}

TEST(AppObjectsTest, MainInterfaceNames) {
    EXPECT_EQ(parseMainInterface("flutter"), MainInterface::FlutterWindow);
    EXPECT_EQ(parseMainInterface("none"), MainInterface::NoWindow);
    EXPECT_EQ(parseMainInterface("plain"), MainInterface::PlainWindow);
    EXPECT_EQ(parseMainInterface("Flutter"), std::nullopt);
    for (auto interface : {MainInterface::FlutterWindow, MainInterface::NoWindow, MainInterface::PlainWindow}) {
        EXPECT_EQ(parseMainInterface(mainInterfaceName(interface)), interface);
    }
}

}  // namespace
}  // namespace tervane::platform::flutter
