#pragma once

// How a method call's work leaves the main thread: the work runs on the
// global queue of background quality of service, and its outcome comes back
// to the main queue as the call's one reply:
//   no value                   -> FlutterError "123" / "json encoding error"
//   the string "server_error"  -> FlutterError "server_error" / "server error"
//   anything else (a string, a boolean, a FlutterError the work made) as it is.
// A work that throws is answered as one that returned no value, so that every
// call that gets an answer gets exactly one.
//
// Call from the main thread; the work may block for as long as it needs (a
// whole measurement): the background queue never makes another item wait.

#include <functional>
#include <optional>

#include "platform_flutter/FlutterResult.h"

namespace tervane::host {

using WorkResult = std::optional<platform::flutter::FlutterReplyValue>;

// The reply that a work's outcome becomes (the rules above).
platform::flutter::FlutterReplyValue replyForWorkResult(WorkResult outcome);

void executeAsync(std::function<WorkResult()> work, platform::flutter::FlutterResult result);

// Work that never answers.
void executeAsync(std::function<void()> work);

}  // namespace tervane::host
