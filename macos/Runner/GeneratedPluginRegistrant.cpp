#include "Runner/GeneratedPluginRegistrant.h"

#include <string>

#include "platform_flutter/GeneratedPluginStandIns.h"

namespace tervane::host {

namespace flutter = platform::flutter;

namespace {

template <class Plugin>
void registerPlugin(flutter::FlutterPluginRegistry& registry) {
    Plugin::registerWithRegistrar(*registry.registrarForPlugin(std::string(Plugin::kKey)));
}

}  // namespace

void RegisterGeneratedPlugins(flutter::FlutterPluginRegistry& registry) {
    registerPlugin<flutter::ConnectivityPlugin>(registry);
    registerPlugin<flutter::DeviceInfoPlugin>(registry);
    registerPlugin<flutter::GeolocationPlugin>(registry);
    registerPlugin<flutter::PackageInfoPlugin>(registry);
    registerPlugin<flutter::PathProviderPlugin>(registry);
    registerPlugin<flutter::CrashReportingPlugin>(registry);
    registerPlugin<flutter::SharedPreferencesPlugin>(registry);
    registerPlugin<flutter::UrlLauncherPlugin>(registry);
    registerPlugin<flutter::KeepAwakePlugin>(registry);
    registerPlugin<flutter::WindowSizePlugin>(registry);
}

}  // namespace tervane::host
