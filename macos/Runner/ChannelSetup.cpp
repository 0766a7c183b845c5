#include "Runner/ChannelSetup.h"

#include <exception>
#include <string>

#include "Runner/ExecuteAsync.h"
#include "platform_foundation/Diagnostics.h"

namespace tervane::host {

namespace flutter = platform::flutter;

void createMethodChannel(std::string_view name, const std::shared_ptr<flutter::FlutterBinaryMessenger>& messenger,
                         flutter::FlutterMethodCallHandler handler) {
    flutter::FlutterMethodChannel::methodChannelWithName(std::string(name), messenger)
        ->setMethodCallHandler([handler = std::move(handler), name = std::string(name)](
                                   const flutter::FlutterMethodCall& call, flutter::FlutterResult result) {
            try {
                handler(call, result);
                return;
            } catch (const std::exception& error) {
                platform::foundation::reportProblem("the handler of " + name + " failed on " + call.method + ": " +
                                                    error.what());
            } catch (...) {
                platform::foundation::reportProblem("the handler of " + name + " failed on " + call.method);
            }
            if (!result.replied()) {
                result.reply(replyForWorkResult(std::nullopt));
            }
        });
}

void createEventChannel(std::string_view name, const std::shared_ptr<flutter::FlutterBinaryMessenger>& messenger,
                        std::shared_ptr<flutter::FlutterStreamHandler> handler) {
    flutter::FlutterEventChannel::eventChannelWithName(std::string(name), messenger)
        ->setStreamHandler(std::move(handler));
}

}  // namespace tervane::host
