#pragma once

// NSWindow: what the host's window set-up uses of it. There is no display
// here; the frame is kept as given and centre() places the window on a
// nominal 1920 by 1080 point screen. Main-thread object, no locking.

#include <functional>
#include <memory>

#include "platform_flutter/ViewController.h"

namespace tervane::platform::flutter {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr Rect kScreenFrame{0, 0, 1920, 1080};

class Window {
public:
    Window() = default;
    virtual ~Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Runs once the window was loaded from the main interface. The base
    // records that it ran (subclasses call it last, as on the platform).
    virtual void awakeFromNib() { awoken_ = true; }
    bool awoken() const { return awoken_; }

    const std::shared_ptr<ViewController>& contentViewController() const { return content_; }
    void setContentViewController(std::shared_ptr<ViewController> content) { content_ = std::move(content); }

    const Rect& frame() const { return frame_; }
    void setFrame(const Rect& frame, bool display) {
        frame_ = frame;
        displayed_ = displayed_ || display;
    }
    bool displayed() const { return displayed_; }
    void center() {
        frame_.x = (kScreenFrame.width - frame_.width) / 2;
        frame_.y = (kScreenFrame.height - frame_.height) / 2;
    }

    // performClose: -- tells the application, which may end the process.
    void close();
    bool isClosed() const { return closed_; }
    // Set by the application that shows the window.
    void setCloseObserver(std::function<void(Window&)> observer) { closeObserver_ = std::move(observer); }

private:
    std::shared_ptr<ViewController> content_;
    Rect frame_;
    bool awoken_ = false;
    bool displayed_ = false;
    bool closed_ = false;
    std::function<void(Window&)> closeObserver_;
};

}  // namespace tervane::platform::flutter
