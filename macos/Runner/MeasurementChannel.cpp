#include "Runner/AppDelegate.h"

namespace tervane::host {

void AppDelegate::handleVylCall(const FlutterMethodCall&, const FlutterResult& result) {
    result(platform::flutter::FlutterMethodNotImplemented);
}

}  // namespace tervane::host
