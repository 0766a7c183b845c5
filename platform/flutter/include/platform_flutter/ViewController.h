#pragma once

// NSViewController: the content of a window. Start-up asks whether a
// window's content is a FlutterViewController (a dynamic cast); a plain one
// stands for any other content.

namespace tervane::platform::flutter {

class ViewController {
public:
    virtual ~ViewController() = default;
};

}  // namespace tervane::platform::flutter
