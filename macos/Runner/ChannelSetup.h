#pragma once

// Making the host's channels: each on the given messenger with the standard
// codec, its handler installed at once; the channel objects are not kept.
// A method-call handler that throws before it answered is answered as a
// work without a result ("123" / "json encoding error"), so no call that
// expects an answer is left without one.

#include <memory>
#include <string_view>

#include "platform_flutter/FlutterBinaryMessenger.h"
#include "platform_flutter/FlutterEventChannel.h"
#include "platform_flutter/FlutterMethodChannel.h"

namespace tervane::host {

void createMethodChannel(std::string_view name,
                         const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
                         platform::flutter::FlutterMethodCallHandler handler);

void createEventChannel(std::string_view name,
                        const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
                        std::shared_ptr<platform::flutter::FlutterStreamHandler> handler);

}  // namespace tervane::host
