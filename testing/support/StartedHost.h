#pragma once

// Test support: the host started in this process, with the test as its user
// interface through an in-process messenger on the process's main queue
// (the queue the host answers on). The test thread runs that queue while it
// waits.

#include <memory>

#include "Runner/AppDelegate.h"
#include "Runner/MainFlutterWindow.h"
#include "platform_flutter/Application.h"
#include "platform_flutter/FlutterEngine.h"
#include "platform_flutter/InProcessMessenger.h"
#include "platform_foundation/MainQueue.h"

namespace tervane::host::testing {

struct StartedHost {
    explicit StartedHost(platform::flutter::MainInterface interface = platform::flutter::MainInterface::FlutterWindow)
        : messenger(std::make_shared<platform::flutter::InProcessMessenger>()), delegate(AppDelegate::create()) {
        platform::flutter::FlutterEngine::setDefaultBinaryMessenger(messenger);
        platform::flutter::LaunchOptions launch;
        launch.mainInterface = interface;
        launch.makeMainWindow = [] { return std::make_shared<MainFlutterWindow>(); };
        application.finishLaunching(delegate, launch);
    }
    ~StartedHost() { platform::flutter::FlutterEngine::setDefaultBinaryMessenger(nullptr); }

    std::shared_ptr<platform::flutter::InProcessMessenger> messenger;
    std::shared_ptr<AppDelegate> delegate;
    platform::flutter::Application application{platform::foundation::mainQueue()};
};

}  // namespace tervane::host::testing
