// The AppKit and embedding objects start-up looks at: the plug-in registry,
// the engine and its view controller, the window, the application.
#include <algorithm>
#include <mutex>

#include "platform_flutter/Application.h"
#include "platform_flutter/FlutterEngine.h"
#include "platform_flutter/FlutterPluginRegistry.h"
#include "platform_flutter/FlutterViewController.h"
#include "platform_flutter/InProcessMessenger.h"
#include "platform_flutter/Window.h"

namespace tervane::platform::flutter {

void FlutterPluginRegistrar::recordRegistration(std::string plugin) {
    std::lock_guard lock(mutex_);
    plugins_.push_back(std::move(plugin));
}

std::vector<std::string> FlutterPluginRegistrar::registeredPlugins() const {
    std::lock_guard lock(mutex_);
    return plugins_;
}

std::shared_ptr<FlutterPluginRegistrar> FlutterPluginRegistry::registrarForPlugin(const std::string& pluginKey) {
    auto registrar = std::make_shared<FlutterPluginRegistrar>(pluginKey, registryMessenger());
    std::lock_guard lock(mutex_);
    registrars_.push_back(registrar);
    return registrar;
}

std::vector<PluginRegistration> FlutterPluginRegistry::pluginRegistrations() const {
    std::lock_guard lock(mutex_);
    std::vector<PluginRegistration> out;
    for (const auto& registrar : registrars_) {
        out.push_back(PluginRegistration{registrar->key(), registrar->registeredPlugins()});
    }
    return out;
}

namespace {

std::mutex& defaultMessengerMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<FlutterBinaryMessenger>& defaultMessengerSlot() {
    static std::shared_ptr<FlutterBinaryMessenger> messenger;
    return messenger;
}

}  // namespace

FlutterEngine::FlutterEngine() : messenger_(defaultBinaryMessenger()) {}

FlutterEngine::FlutterEngine(std::shared_ptr<FlutterBinaryMessenger> messenger) : messenger_(std::move(messenger)) {
    if (!messenger_) {
        messenger_ = defaultBinaryMessenger();
    }
}

void FlutterEngine::setDefaultBinaryMessenger(std::shared_ptr<FlutterBinaryMessenger> messenger) {
    std::lock_guard lock(defaultMessengerMutex());
    defaultMessengerSlot() = std::move(messenger);
}

std::shared_ptr<FlutterBinaryMessenger> FlutterEngine::defaultBinaryMessenger() {
    {
        std::lock_guard lock(defaultMessengerMutex());
        if (defaultMessengerSlot()) {
            return defaultMessengerSlot();
        }
    }
    return std::make_shared<InProcessMessenger>(foundation::mainQueue());
}

FlutterViewController::FlutterViewController() : engine_(std::make_shared<FlutterEngine>()) {}

FlutterViewController::FlutterViewController(std::shared_ptr<FlutterEngine> engine) : engine_(std::move(engine)) {
    if (!engine_) {
        engine_ = std::make_shared<FlutterEngine>();
    }
}

void Window::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (closeObserver_) {
        auto observer = closeObserver_;
        observer(*this);
    }
}

void FlutterAppDelegate::applicationDidFinishLaunching(const foundation::Notification&) {
    finishedLaunching_ = true;
}

std::optional<MainInterface> parseMainInterface(std::string_view text) {
    if (text == "flutter") return MainInterface::FlutterWindow;
    if (text == "none") return MainInterface::NoWindow;
    if (text == "plain") return MainInterface::PlainWindow;
    return std::nullopt;
}

std::string_view mainInterfaceName(MainInterface interface) {
    switch (interface) {
    case MainInterface::FlutterWindow: return "flutter";
    case MainInterface::NoWindow: return "none";
    case MainInterface::PlainWindow: return "plain";
    }
    return "unknown";
}

Application::Application(foundation::MainQueue& queue) : queue_(queue) {}

Application::~Application() {
    *alive_ = false;
    for (const auto& window : windows_) {
        window->setCloseObserver(nullptr);
    }
}

void Application::finishLaunching(std::shared_ptr<ApplicationDelegate> delegate, const LaunchOptions& options) {
    delegate_ = std::move(delegate);
    std::shared_ptr<Window> window;
    switch (options.mainInterface) {
    case MainInterface::FlutterWindow:
        if (options.makeMainWindow) {
            window = options.makeMainWindow();
        } else {
            window = std::make_shared<Window>();
            window->setContentViewController(std::make_shared<FlutterViewController>());
        }
        break;
    case MainInterface::PlainWindow:
        window = std::make_shared<Window>();
        window->setContentViewController(std::make_shared<ViewController>());
        break;
    case MainInterface::NoWindow: break;
    }
    if (window) {
        windows_.push_back(window);
        std::weak_ptr<bool> alive = alive_;
        window->setCloseObserver([this, alive](Window& closed) {
            if (alive.lock()) windowClosed(closed);
        });
        window->awakeFromNib();
    }
    if (auto* flutterDelegate = dynamic_cast<FlutterAppDelegate*>(delegate_.get())) {
        flutterDelegate->setMainFlutterWindow(window);
    }
    const foundation::Notification launched{std::string(NSApplicationDidFinishLaunchingNotification), {}, {}};
    foundation::NotificationCenter::defaultCenter().post(launched);
    if (delegate_) {
        delegate_->applicationDidFinishLaunching(launched);
    }
}

int Application::run(std::shared_ptr<ApplicationDelegate> delegate, LaunchOptions options) {
    queue_.async([this, delegate = std::move(delegate), options = std::move(options)]() mutable {
        finishLaunching(std::move(delegate), options);
    });
    queue_.run();
    return 0;
}

void Application::terminate() {
    std::weak_ptr<bool> alive = alive_;
    queue_.async([this, alive] {
        if (!alive.lock() || terminated_) {
            return;
        }
        terminated_ = true;
        if (delegate_) {
            delegate_->applicationWillTerminate(
                foundation::Notification{std::string(NSApplicationWillTerminateNotification), {}, {}});
        }
        queue_.stop();
    });
}

void Application::windowClosed(Window& window) {
    // Kept until the end: the window may be inside its own close().
    std::shared_ptr<Window> closing;
    const auto it = std::find_if(windows_.begin(), windows_.end(),
                                 [&](const std::shared_ptr<Window>& w) { return w.get() == &window; });
    if (it != windows_.end()) {
        closing = *it;
        windows_.erase(it);
    }
    if (windows_.empty() && delegate_ && delegate_->applicationShouldTerminateAfterLastWindowClosed(*this)) {
        terminate();
    }
}

}  // namespace tervane::platform::flutter
