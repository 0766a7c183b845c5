// The measurement channel tervane.varlo/vyl and the host's side of the
// measurement wrapper's delegate.

#include <exception>
#include <string>

#include "Runner/AppDelegate.h"
#include "Runner/Console.h"
#include "Runner/ExecuteAsync.h"
#include "Runner/HostMessages.h"
#include "Runner/HostServices.h"
#include "Runner/MethodArguments.h"
#include "platform_foundation/JSONSerialization.h"

namespace tervane::host {

namespace flutter = platform::flutter;
namespace foundation = platform::foundation;
using flutter::FlutterError;
using foundation::String;
using foundation::Value;

namespace {

// The cause, as the run saw it, goes in the details beside the fixed message.
FlutterError measurementNotDone(const std::string& cause) {
    return FlutterError::errorWithCode("123456", "could not execute/submit measurement/-result",
                                       cause.empty() ? Value() : Value(cause));
}

String optionalString(const std::optional<std::string>& text) {
    return text ? String::withUTF8Bytes(*text) : String();
}

std::string description(const wrapper::FullMeasurementResult& result) {
    const auto part = [](bool present) { return present ? "present" : "nil"; };
    return std::string("<FullMeasurementResult wasAborted: ") + (result.wasAborted() ? "YES" : "NO") +
           ", rtt: " + part(result.rtt() != nullptr) + ", download: " + part(result.download() != nullptr) +
           ", upload: " + part(result.upload() != nullptr) + ">";
}

}  // namespace

void AppDelegate::handleVylCall(const FlutterMethodCall& call, const FlutterResult& result) {
    if (call.method == "setFlutterConfiguration") {
        const auto arguments = MethodArguments::of(call.arguments);
        if (!arguments) return result(noArgumentsProvided());
        const auto timezone = arguments->string("timezone");
        const auto appVersionName = arguments->string("appVersionName");
        const auto appVersionCode = arguments->int32("appVersionCode");
        const auto appGitRevision = arguments->string("appGitRevision");
        if (!appVersionName || !appVersionCode || !appGitRevision) {
            return result(FlutterError::errorWithCode("123", "flutter config invalid"));
        }
        executeAsync(
            [=]() -> WorkResult {
                VYL_SERVICE().setFlutterConfiguration(String::withUTF8Bytes(*appVersionName), *appVersionCode,
                                                      String::withUTF8Bytes(*appGitRevision),
                                                      String::withUTF8Bytes(timezone.value_or("")));
                return Value("");
            },
            result);
    } else if (call.method == "registerAgent") {
        const auto arguments = MethodArguments::of(call.arguments);
        if (!arguments) return result(noArgumentsProvided());
        const auto agentUuid = arguments->string("agentUuid");
        const auto groupName = arguments->string("groupName");
        const auto tcVersionAccepted = arguments->int32("tcVersionAccepted");
        const auto isTcAccepted = arguments->boolean("isTcAccepted");
        const auto lang = arguments->string("lang");
        const auto url = arguments->string("url");
        if (!url) return result(FlutterError::errorWithCode("123", "no controller url provided"));
        // The agent identifier names the user's device: it stays off the console.
        consoleLine("registeringAgent: " + *url + ", " +
                    (tcVersionAccepted ? std::to_string(*tcVersionAccepted) : std::string("nil")) + ", " +
                    (isTcAccepted ? (*isTcAccepted ? "true" : "false") : "nil"));
        executeAsync(
            [=]() -> WorkResult {
                const String answer = VYL_SERVICE().registerAgent(
                    String::withUTF8Bytes(*url), optionalString(agentUuid), isTcAccepted.value_or(false),
                    tcVersionAccepted.value_or(-1), optionalString(groupName), optionalString(lang));
                if (answer.isNil()) return std::nullopt;
                return Value(answer.str());
            },
            result);
    } else if (call.method == "startMeasurement") {
        startMeasurement(call, result);
    } else if (call.method == "stopMeasurement") {
        consoleLine("stopMeasurement");
        executeAsync([] { VYL_SERVICE().stopMeasurement(); });
    } else {
        result(flutter::FlutterMethodNotImplemented);
    }
}

void AppDelegate::startMeasurement(const FlutterMethodCall& call, const FlutterResult& result) {
    const std::string* configuration = call.arguments.string();
    if (configuration == nullptr) return result(noArgumentsProvided());
    consoleLine("startMeasurement");
    consoleLine(messages::printableStartParameters(*configuration));
    VYL_SERVICE().setDelegate(vylServiceDelegate_);
    executeAsync(
        [self = shared_from_this(), text = *configuration]() -> WorkResult {
            std::shared_ptr<wrapper::MeasurementResultResponse> response;
            std::string failure;
            try {
                response = VYL_SERVICE().startMeasurementWithConfiguration(String::withUTF8Bytes(text), &failure);
            } catch (const std::exception& error) {
                // What the wrapper lets through is a run that did not end well.
                return measurementNotDone(error.what());
            } catch (...) {
                return measurementNotDone("");
            }
            if (!response) return measurementNotDone(failure);
            self->sendMeasurementStatus("resultSent", response->uuid().str(),
                                        response->certifiedMeasurementUuid().str(), std::nullopt);
            return Value(messages::measurementIdentifiers(response->uuid().str(), response->openDataUuid().str()));
        },
        result);
}

void AppDelegate::sendMeasurementStatus(std::string_view state, const std::optional<std::string>& uuid,
                                        const std::optional<std::string>& certifiedMeasurementUuid,
                                        const std::optional<std::string>& error) {
    sendOnSink(&AppDelegate::vylMeasurementStatusEventSink,
               messages::measurementStatus(state, uuid, certifiedMeasurementUuid, error));
}

void AppDelegate::sendIntermediateResult(std::string text) {
    sendOnSink(&AppDelegate::vylIntermediateEventSink, std::move(text));
}

void AppDelegate::vylServiceDidPublishIntermediateResult(const wrapper::IntermediateResult& result) {
    auto text = messages::intermediateMessage(result);
    if (!text) return;
    consoleLine("sending intermediate result: \n" + *text);
    sendIntermediateResult(std::move(*text));
}

void AppDelegate::vylServiceDidPublishQosUpdate(const String& text) {
    sendOnSink(&AppDelegate::vylQoSEventSink, text.str());
}

void AppDelegate::vylServiceDidFinishMeasurement(const wrapper::FullMeasurementResult& result) {
    consoleLine(description(result));
}

void AppDelegate::vylServiceDidFailWithError(const foundation::Error& error) {
    consoleLine(error.description());
    sendMeasurementStatus("error", std::nullopt, std::nullopt, error.localizedDescription());
}

}  // namespace tervane::host
