#pragma once

// FlutterViewController: the window content that shows the user interface.
// Its default initialiser brings its own engine (on the default messenger);
// it is the plug-in registry the host registers the plug-ins with.

#include <memory>

#include "platform_flutter/FlutterEngine.h"
#include "platform_flutter/FlutterPluginRegistry.h"
#include "platform_flutter/ViewController.h"

namespace tervane::platform::flutter {

class FlutterViewController : public ViewController, public FlutterPluginRegistry {
public:
    FlutterViewController();
    explicit FlutterViewController(std::shared_ptr<FlutterEngine> engine);

    const std::shared_ptr<FlutterEngine>& engine() const { return engine_; }

protected:
    std::shared_ptr<FlutterBinaryMessenger> registryMessenger() const override { return engine_->binaryMessenger(); }

private:
    std::shared_ptr<FlutterEngine> engine_;
};

}  // namespace tervane::platform::flutter
