#include "Runner/RequestChannels.h"

#include "Runner/AppDelegate.h"
#include "Runner/ChannelSetup.h"
#include "Runner/Channels.h"
#include "Runner/RequestChannelHandlers.h"

namespace tervane::host {

namespace flutter = platform::flutter;

void createRequestChannels(const std::shared_ptr<AppDelegate>& delegate,
                           const std::shared_ptr<flutter::FlutterBinaryMessenger>& messenger) {
    using Handler = void (*)(const flutter::FlutterMethodCall&, const flutter::FlutterResult&);
    const std::pair<std::string_view, Handler> handlers[] = {
        {channels::history, &handleHistoryCall},
        {channels::settings, &handleSettingsCall},
        {channels::map, &handleMapCall},
        {channels::monthlyMeasurements, &handleMonthlyMeasurementsCall},
        {channels::certifiedMeasurement, &handleCertifiedMeasurementCall},
        {channels::newsEntry, &handleNewsEntryCall},
    };
    for (const auto& [name, handler] : handlers) {
        // Each handler holds the delegate, as every channel of the host does.
        createMethodChannel(name, messenger,
                            [delegate, handler = handler](const flutter::FlutterMethodCall& call,
                                                          const flutter::FlutterResult& result) { handler(call, result); });
    }
}

}  // namespace tervane::host
