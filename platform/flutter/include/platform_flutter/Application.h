#pragma once

// NSApplication, its delegate protocol and FlutterAppDelegate: the process
// entry of the host. run() is NSApplicationMain: it loads the main interface
// (the main window), lets the delegate finish launching and runs the main
// queue until terminate().
//
// What the main interface holds is a start-up switch (LaunchOptions): the
// host's Flutter window, no window at all, or a window whose content is not a
// Flutter view controller, so that the host's start-up can be exercised in
// each case. Main-thread objects, except terminate().

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform_flutter/Window.h"
#include "platform_foundation/MainQueue.h"
#include "platform_foundation/NotificationCenter.h"

namespace tervane::platform::flutter {

class Application;

inline constexpr std::string_view NSApplicationDidFinishLaunchingNotification =
    "NSApplicationDidFinishLaunchingNotification";
inline constexpr std::string_view NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(const foundation::Notification&) {}
    virtual bool applicationShouldTerminateAfterLastWindowClosed(Application&) { return false; }
    virtual void applicationWillTerminate(const foundation::Notification&) {}
};

class FlutterAppDelegate : public ApplicationDelegate {
public:
    // The main window as the interface connected it (weak, as the outlet is);
    // nullptr when there is none.
    std::shared_ptr<Window> mainFlutterWindow() const { return mainFlutterWindow_.lock(); }
    void setMainFlutterWindow(const std::shared_ptr<Window>& window) { mainFlutterWindow_ = window; }

    // The base's part of finishing the launch; records that it ran.
    void applicationDidFinishLaunching(const foundation::Notification& notification) override;
    bool finishedLaunching() const { return finishedLaunching_; }

private:
    std::weak_ptr<Window> mainFlutterWindow_;
    bool finishedLaunching_ = false;
};

enum class MainInterface {
    // The host's main window (LaunchOptions::makeMainWindow).
    FlutterWindow,
    // No main window.
    NoWindow,
    // A window whose content is a plain view controller.
    PlainWindow,
};

// "flutter", "none", "plain".
std::optional<MainInterface> parseMainInterface(std::string_view text);
std::string_view mainInterfaceName(MainInterface interface);

struct LaunchOptions {
    MainInterface mainInterface = MainInterface::FlutterWindow;
    // Makes the main window of FlutterWindow; awakeFromNib is called on it
    // after it was made. Without one, a plain window whose content is a
    // FlutterViewController stands in.
    std::function<std::shared_ptr<Window>()> makeMainWindow;
};

class Application {
public:
    explicit Application(foundation::MainQueue& queue = foundation::mainQueue());
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // NSApplicationMain. Returns 0 once terminate() has run.
    int run(std::shared_ptr<ApplicationDelegate> delegate, LaunchOptions options);

    // What run() does first, on the calling thread: load the main interface,
    // connect mainFlutterWindow, post NSApplicationDidFinishLaunchingNotification
    // (default centre) and call applicationDidFinishLaunching.
    void finishLaunching(std::shared_ptr<ApplicationDelegate> delegate, const LaunchOptions& options);

    // Any thread: on the main queue, applicationWillTerminate, then run() returns.
    void terminate();
    bool isTerminated() const { return terminated_; }

    const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }
    const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }

private:
    void windowClosed(Window& window);

    foundation::MainQueue& queue_;
    std::shared_ptr<ApplicationDelegate> delegate_;
    std::vector<std::shared_ptr<Window>> windows_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool terminated_ = false;
};

}  // namespace tervane::platform::flutter
