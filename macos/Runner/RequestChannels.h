#pragma once

// The request channels (history, settings, map, monthly counts, certified
// measurements, news), made by start-up after the measurement channels, in
// this order.

#include <memory>

#include "platform_flutter/FlutterBinaryMessenger.h"

namespace tervane::host {

class AppDelegate;

void createRequestChannels(const std::shared_ptr<AppDelegate>& delegate,
                           const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger);

}  // namespace tervane::host
