#pragma once

// The application delegate: finishes the launch by setting up logging and
// making the host's twelve platform channels on the main window's engine,
// keeps the sinks of the four event channels, and is the measurement
// wrapper's delegate (MeasurementChannel.cpp) and the information
// collector's receiver (InformationCollectorChannel.cpp).
//
// Threads: start-up, every handler, every listen and cancel, every sink and
// every reply on the main queue; the sink members are touched only there.
// The delegate methods and the collector's callback come from other threads
// and move each sink call to the main queue, in the order they queue them.

#include <memory>
#include <optional>
#include <string>

#include "platform_flutter/Application.h"
#include "platform_flutter/FlutterBinaryMessenger.h"
#include "platform_flutter/FlutterEventChannel.h"
#include "platform_flutter/FlutterMethodCall.h"
#include "platform_flutter/FlutterResult.h"
#include "platform_foundation/Error.h"
#include "wrapper/FullMeasurementResult.h"
#include "wrapper/InformationCollectorService.h"
#include "wrapper/IntermediateResult.h"
#include "wrapper/VylServiceDelegate.h"

namespace tervane::host {

class AppDelegate final : public platform::flutter::FlutterAppDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
public:
    using FlutterEventSink = platform::flutter::FlutterEventSink;
    using FlutterMethodCall = platform::flutter::FlutterMethodCall;
    using FlutterResult = platform::flutter::FlutterResult;
    using Sink = std::optional<FlutterEventSink> AppDelegate::*;

    // The initialiser: empty sinks, a new information collector.
    static std::shared_ptr<AppDelegate> create();

    bool applicationShouldTerminateAfterLastWindowClosed(platform::flutter::Application&) override { return true; }
    // Logging at "info"; the channels when the main window shows the Flutter
    // user interface; then the base's part of the launch.
    void applicationDidFinishLaunching(const platform::foundation::Notification& notification) override;

    // Listeners of the event channels; empty while nobody listens.
    std::optional<FlutterEventSink> informationCollectorEventSink;
    std::optional<FlutterEventSink> vylIntermediateEventSink;
    std::optional<FlutterEventSink> vylMeasurementStatusEventSink;
    std::optional<FlutterEventSink> vylQoSEventSink;
    // Kept for the life of the process.
    std::shared_ptr<wrapper::InformationCollectorService> informationCollector;

    // On the main queue: the sink's listener gets the text as one string
    // event; without a listener the text is dropped. Any thread.
    void sendOnSink(Sink sink, std::string text);

    // The measurement wrapper's delegate (any thread).
    void vylServiceDidPublishIntermediateResult(const wrapper::IntermediateResult& result);
    void vylServiceDidPublishQosUpdate(const platform::foundation::String& text);
    void vylServiceDidFinishMeasurement(const wrapper::FullMeasurementResult& result);
    void vylServiceDidFailWithError(const platform::foundation::Error& error);

    // The status of a measurement on the status channel (any thread).
    void sendMeasurementStatus(std::string_view state, const std::optional<std::string>& uuid,
                               const std::optional<std::string>& certifiedMeasurementUuid,
                               const std::optional<std::string>& error);
    void sendIntermediateResult(std::string text);

    // One sample of the information collector, on its sampling thread.
    void informationCollectorCallback(const platform::foundation::Map& sample);

private:
    AppDelegate() = default;

    void createChannels(const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger);
    // A stream handler that keeps the listener's sink in `sink`.
    std::shared_ptr<platform::flutter::FlutterStreamHandler> streamHandlerFor(Sink sink);

    // The method channels' handlers (main thread).
    void handleInformationCollectorCall(const FlutterMethodCall& call, const FlutterResult& result);
    void handleVylCall(const FlutterMethodCall& call, const FlutterResult& result);
    void startMeasurement(const FlutterMethodCall& call, const FlutterResult& result);

    // What the wrapper holds weakly as its delegate: forwards to this object.
    std::shared_ptr<wrapper::VylServiceDelegate> vylServiceDelegate_;
};

}  // namespace tervane::host
