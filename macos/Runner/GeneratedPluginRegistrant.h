#pragma once

#include "platform_flutter/FlutterPluginRegistry.h"

namespace tervane::host {

// Registers the ten published plug-ins, each under its own key: network
// connectivity, device information, geolocation, package information, path
// provider, crash and usage reporting, shared preferences, URL launcher,
// keep-awake, window size.
void RegisterGeneratedPlugins(platform::flutter::FlutterPluginRegistry& registry);

}  // namespace tervane::host
