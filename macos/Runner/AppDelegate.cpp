#include "Runner/AppDelegate.h"

#include "Runner/CallbackStreamHandler.h"
#include "Runner/Console.h"
#include "Runner/HostMessages.h"
#include "Runner/ChannelSetup.h"
#include "Runner/Channels.h"
#include "Runner/RequestChannels.h"
#include "platform_flutter/FlutterViewController.h"
#include "platform_foundation/MainQueue.h"
#include "wrapper/LogConfiguration.h"

namespace tervane::host {

namespace flutter = platform::flutter;
namespace foundation = platform::foundation;

std::shared_ptr<AppDelegate> AppDelegate::create() {
    std::shared_ptr<AppDelegate> delegate(new AppDelegate());
    delegate->informationCollector = wrapper::InformationCollectorService::create();
    // The wrapper calls these from its delivery threads; the delegate lives
    // as long as the process, the weak reference only keeps the two apart.
    auto forward = std::make_shared<wrapper::VylServiceDelegate>();
    const std::weak_ptr<AppDelegate> weak = delegate;
    forward->vylServiceDidPublishIntermediateResult = [weak](const std::shared_ptr<wrapper::IntermediateResult>& r) {
        if (const auto self = weak.lock(); self && r) self->vylServiceDidPublishIntermediateResult(*r);
    };
    forward->vylServiceDidFinishMeasurement = [weak](const std::shared_ptr<wrapper::FullMeasurementResult>& r) {
        if (const auto self = weak.lock(); self && r) self->vylServiceDidFinishMeasurement(*r);
    };
    forward->vylServiceDidPublishQosUpdate = [weak](const foundation::String& text) {
        if (const auto self = weak.lock()) self->vylServiceDidPublishQosUpdate(text);
    };
    forward->vylServiceDidFailWithError = [weak](const foundation::Error& error) {
        if (const auto self = weak.lock()) self->vylServiceDidFailWithError(error);
    };
    delegate->vylServiceDelegate_ = std::move(forward);
    return delegate;
}

void AppDelegate::applicationDidFinishLaunching(const foundation::Notification& notification) {
    wrapper::LogConfiguration::initializeLoggerWithLogLevel(foundation::String::fromStdString("info"));
    const auto window = mainFlutterWindow();
    const auto flutterViewController =
        window ? std::dynamic_pointer_cast<flutter::FlutterViewController>(window->contentViewController()) : nullptr;
    if (flutterViewController) {
        createChannels(flutterViewController->engine()->binaryMessenger());
    }
    FlutterAppDelegate::applicationDidFinishLaunching(notification);
}

void AppDelegate::createChannels(const std::shared_ptr<flutter::FlutterBinaryMessenger>& messenger) {
    const auto self = shared_from_this();
    const auto methodHandler = [self](void (AppDelegate::*handler)(const FlutterMethodCall&, const FlutterResult&)) {
        return [self, handler](const FlutterMethodCall& call, const FlutterResult& result) {
            ((*self).*handler)(call, result);
        };
    };
    createMethodChannel(channels::informationCollector, messenger,
                        methodHandler(&AppDelegate::handleInformationCollectorCall));
    createEventChannel(channels::informationCollectorStream, messenger,
                       streamHandlerFor(&AppDelegate::informationCollectorEventSink));
    createMethodChannel(channels::vyl, messenger, methodHandler(&AppDelegate::handleVylCall));
    createEventChannel(channels::vylIntermediate, messenger, streamHandlerFor(&AppDelegate::vylIntermediateEventSink));
    createEventChannel(channels::vylMeasurementStatus, messenger,
                       streamHandlerFor(&AppDelegate::vylMeasurementStatusEventSink));
    createEventChannel(channels::vylQos, messenger, streamHandlerFor(&AppDelegate::vylQoSEventSink));
    createRequestChannels(self, messenger);
}

std::shared_ptr<flutter::FlutterStreamHandler> AppDelegate::streamHandlerFor(Sink sink) {
    const auto self = shared_from_this();
    return std::make_shared<CallbackStreamHandler>(
        [self, sink](const foundation::Value&, FlutterEventSink events) -> std::optional<flutter::FlutterError> {
            (*self).*sink = std::move(events);
            return std::nullopt;
        },
        [self, sink](const foundation::Value&) -> std::optional<flutter::FlutterError> {
            ((*self).*sink).reset();
            return std::nullopt;
        });
}

void AppDelegate::sendOnSink(Sink sink, std::string text) {
    foundation::mainQueue().async([self = shared_from_this(), sink, text = std::move(text)] {
        if (const auto& events = (*self).*sink) {
            (*events)(foundation::Value(text));
        }
    });
}

}  // namespace tervane::host
