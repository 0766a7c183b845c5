#pragma once

// The application's main window: its content is the Flutter user interface
// (a view controller with its own engine), 1200 by 768 points, centred; the
// published plug-ins are registered with that view controller.

#include "platform_flutter/Window.h"

namespace tervane::host {

class MainFlutterWindow final : public platform::flutter::Window {
public:
    void awakeFromNib() override;
};

}  // namespace tervane::host
