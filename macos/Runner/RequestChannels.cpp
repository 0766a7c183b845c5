#include "Runner/RequestChannels.h"

#include "Runner/AppDelegate.h"
#include "Runner/ChannelSetup.h"
#include "Runner/Channels.h"

namespace tervane::host {

namespace flutter = platform::flutter;

void createRequestChannels(const std::shared_ptr<AppDelegate>& delegate,
                           const std::shared_ptr<flutter::FlutterBinaryMessenger>& messenger) {
    // The services behind these channels are not offered yet: every method
    // is answered as unknown.
    const auto notImplemented = [delegate](const flutter::FlutterMethodCall&, const flutter::FlutterResult& result) {
        result(flutter::FlutterMethodNotImplemented);
    };
    for (const auto name : {channels::history, channels::settings, channels::map, channels::monthlyMeasurements,
                            channels::certifiedMeasurement, channels::newsEntry}) {
        createMethodChannel(name, messenger, notImplemented);
    }
}

}  // namespace tervane::host
