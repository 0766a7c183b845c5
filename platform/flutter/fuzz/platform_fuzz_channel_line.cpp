// libFuzzer entry: any bytes as one line from the user interface, through the
// line parser and the router with a method and an event channel behind it.
// Every line the host answers with must be JSON that reads back as an
// outgoing line; a line that parses must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform_flutter/ChannelLines.h"
#include "platform_flutter/FlutterEventChannel.h"
#include "platform_flutter/FlutterMethodChannel.h"
#include "platform_flutter/InProcessMessenger.h"

namespace {

using namespace tervane::platform;
using flutter::FlutterEventSink;
using flutter::FlutterMethodCall;
using flutter::FlutterResult;

class EchoStream : public flutter::FlutterStreamHandler {
public:
    std::optional<flutter::FlutterError> onListenWithArguments(const foundation::Value& arguments,
                                                               FlutterEventSink events) override {
        events(arguments);
        events(flutter::FlutterEndOfEventStream);
        return std::nullopt;
    }
    std::optional<flutter::FlutterError> onCancelWithArguments(const foundation::Value&) override { return std::nullopt; }
};

struct Host {
    foundation::MainQueue queue;
    std::shared_ptr<flutter::InProcessMessenger> messenger = std::make_shared<flutter::InProcessMessenger>(queue);
    Host() {
        flutter::FlutterMethodChannel("c", messenger).setMethodCallHandler([](const FlutterMethodCall& call, FlutterResult result) {
            if (call.method == "echo") result(call.arguments);
            else result(flutter::FlutterMethodNotImplemented);
        });
        flutter::FlutterEventChannel("s", messenger).setStreamHandler(std::make_shared<EchoStream>());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Host host;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto parsed = flutter::parseInLine(text);
    if (auto* line = std::get_if<flutter::InLine>(&parsed)) {
        const auto written = flutter::formatInLine(*line);
        if (!written) std::abort();
        auto again = flutter::parseInLine(*written);
        auto* back = std::get_if<flutter::InLine>(&again);
        if (!back || back->type != line->type || back->channel != line->channel || back->method != line->method ||
            !(back->arguments == line->arguments) || !(back->id == line->id)) {
            std::abort();
        }
    }

    host.messenger->sendLine(text);
    host.queue.runPending();
    for (const auto& out : host.messenger->lines()) {
        if (!flutter::parseOutLine(flutter::formatOutLine(out))) std::abort();
    }
    host.messenger->clearLines();
    host.messenger->attach();  // a close line ends the session
    host.queue.runPending();
    return 0;
}
