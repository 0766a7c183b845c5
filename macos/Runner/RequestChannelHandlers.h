#pragma once

// The handlers of the request channels: each checks the call's arguments on
// the main thread, in its channel's order, answers the first failing check
// with its error, and hands the one wrapper call to executeAsync. A method
// a channel does not know is answered as not implemented, once the
// channel's checks have passed. Main thread only.

#include "platform_flutter/FlutterMethodCall.h"
#include "platform_flutter/FlutterResult.h"

namespace tervane::host {

using platform::flutter::FlutterMethodCall;
using platform::flutter::FlutterResult;

void handleHistoryCall(const FlutterMethodCall& call, const FlutterResult& result);
void handleSettingsCall(const FlutterMethodCall& call, const FlutterResult& result);
void handleMapCall(const FlutterMethodCall& call, const FlutterResult& result);
void handleMonthlyMeasurementsCall(const FlutterMethodCall& call, const FlutterResult& result);
void handleCertifiedMeasurementCall(const FlutterMethodCall& call, const FlutterResult& result);
void handleNewsEntryCall(const FlutterMethodCall& call, const FlutterResult& result);

}  // namespace tervane::host
