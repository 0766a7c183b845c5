// The information-collector channel tervane.varlo/informationCollector: its
// answers arrive on the stream channel, never as replies.

#include <string>

#include "Runner/AppDelegate.h"
#include "Runner/Console.h"
#include "Runner/ExecuteAsync.h"
#include "Runner/HostMessages.h"
#include "Runner/MethodArguments.h"

namespace tervane::host {

namespace flutter = platform::flutter;
namespace foundation = platform::foundation;
using foundation::String;

void AppDelegate::handleInformationCollectorCall(const FlutterMethodCall& call, const FlutterResult& result) {
    consoleLine("INFORMATION COLLECTOR REQUEST!");
    consoleLine(call.method);
    if (call.method == "requestAgentIp") {
        const auto arguments = MethodArguments::of(call.arguments);
        if (!arguments) return result(noArgumentsProvided());
        const auto ipv4 = arguments->string("controller_ipv4");
        const auto ipv6 = arguments->string("controller_ipv6");
        if (!ipv4 && !ipv6) return;
        executeAsync([self = shared_from_this(), ipv4, ipv6] {
            const auto address = [](const std::optional<std::string>& url) {
                return url ? String::withUTF8Bytes(*url) : String();
            };
            const String message = self->informationCollector->requestAgentIpUsingIpv4(address(ipv4), address(ipv6));
            self->sendOnSink(&AppDelegate::informationCollectorEventSink, message.str());
        });
    } else if (call.method == "start") {
        consoleLine("start information collector");
        executeAsync([self = shared_from_this()] {
            const std::weak_ptr<AppDelegate> weak = self;
            self->informationCollector->start([weak](const foundation::Map& sample) {
                if (const auto delegate = weak.lock()) delegate->informationCollectorCallback(sample);
            });
        });
    } else if (call.method == "stop") {
        consoleLine("stop information collector");
        executeAsync([self = shared_from_this()] { self->informationCollector->stop(); });
    } else {
        result(flutter::FlutterMethodNotImplemented);
    }
}

void AppDelegate::informationCollectorCallback(const foundation::Map& sample) {
    // Each message its own hop, queued in this order, so the messages of one
    // sample arrive together and before those of the next.
    sendOnSink(&AppDelegate::informationCollectorEventSink, messages::cpuRamMessage(sample));
    sendOnSink(&AppDelegate::informationCollectorEventSink, messages::trafficMessage(sample));
    sendOnSink(&AppDelegate::informationCollectorEventSink, messages::networkMessage(sample));
    if (auto signal = messages::signalMessage(sample)) {
        sendOnSink(&AppDelegate::informationCollectorEventSink, std::move(*signal));
    }
}

}  // namespace tervane::host
