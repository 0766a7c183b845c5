#include "Runner/MainFlutterWindow.h"

#include <memory>

#include "Runner/GeneratedPluginRegistrant.h"
#include "platform_flutter/FlutterViewController.h"

namespace tervane::host {

namespace flutter = platform::flutter;

void MainFlutterWindow::awakeFromNib() {
    auto flutterViewController = std::make_shared<flutter::FlutterViewController>();
    setContentViewController(flutterViewController);
    setFrame(flutter::Rect{0, 0, 1200, 768}, true);
    center();
    RegisterGeneratedPlugins(*flutterViewController);
    Window::awakeFromNib();
}

}  // namespace tervane::host
