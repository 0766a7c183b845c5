#pragma once

// The ten published plug-ins the host registers at start, one stand-in per
// kind. Each registration entry only records itself with its registrar: the
// services behind them (connectivity, device facts, location, ...) are the
// user interface's business and are not offered here.

#include <array>
#include <string_view>

#include "platform_flutter/FlutterPluginRegistry.h"

namespace tervane::platform::flutter {

#define TERVANE_PLUGIN_STAND_IN(ClassName)                                   \
    class ClassName {                                                        \
    public:                                                                  \
        static constexpr std::string_view kKey = #ClassName;                 \
        static void registerWithRegistrar(FlutterPluginRegistrar& registrar) { \
            registrar.recordRegistration(std::string(kKey));                 \
        }                                                                    \
    };

TERVANE_PLUGIN_STAND_IN(ConnectivityPlugin)       // network connectivity
TERVANE_PLUGIN_STAND_IN(DeviceInfoPlugin)         // device information
TERVANE_PLUGIN_STAND_IN(GeolocationPlugin)        // geolocation
TERVANE_PLUGIN_STAND_IN(PackageInfoPlugin)        // package information
TERVANE_PLUGIN_STAND_IN(PathProviderPlugin)       // path provider
TERVANE_PLUGIN_STAND_IN(CrashReportingPlugin)     // crash and usage reporting
TERVANE_PLUGIN_STAND_IN(SharedPreferencesPlugin)  // shared preferences
TERVANE_PLUGIN_STAND_IN(UrlLauncherPlugin)        // URL launcher
TERVANE_PLUGIN_STAND_IN(KeepAwakePlugin)          // keep-awake
TERVANE_PLUGIN_STAND_IN(WindowSizePlugin)         // window size

#undef TERVANE_PLUGIN_STAND_IN

// The keys in the order of registration.
inline constexpr std::array<std::string_view, 10> kGeneratedPluginKeys = {
    ConnectivityPlugin::kKey,   DeviceInfoPlugin::kKey,        GeolocationPlugin::kKey, PackageInfoPlugin::kKey,
    PathProviderPlugin::kKey,   CrashReportingPlugin::kKey,    SharedPreferencesPlugin::kKey,
    UrlLauncherPlugin::kKey,    KeepAwakePlugin::kKey,         WindowSizePlugin::kKey,
};

}  // namespace tervane::platform::flutter
