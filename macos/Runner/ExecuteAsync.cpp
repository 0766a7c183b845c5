#include "Runner/ExecuteAsync.h"

#include <exception>
#include <string>
#include <utility>

#include "platform_foundation/ConcurrentQueue.h"
#include "platform_foundation/Diagnostics.h"
#include "platform_foundation/MainQueue.h"

namespace tervane::host {

namespace foundation = platform::foundation;
using platform::flutter::FlutterError;
using platform::flutter::FlutterReplyValue;

FlutterReplyValue replyForWorkResult(WorkResult outcome) {
    if (!outcome) {
        return FlutterError::errorWithCode("123", "json encoding error");
    }
    if (const auto* value = std::get_if<foundation::Value>(&*outcome)) {
        if (const std::string* text = value->string(); text && *text == "server_error") {
            return FlutterError::errorWithCode("server_error", "server error");
        }
    }
    return std::move(*outcome);
}

void executeAsync(std::function<WorkResult()> work, platform::flutter::FlutterResult result) {
    foundation::globalQueue(foundation::QualityOfService::Background)
        .async([work = std::move(work), result = std::move(result)] {
            WorkResult outcome;
            try {
                outcome = work();
            } catch (const std::exception& error) {
                foundation::reportProblem(std::string("a method call's work failed: ") + error.what());
            } catch (...) {
                foundation::reportProblem("a method call's work failed");
            }
            foundation::mainQueue().async(
                [result, reply = replyForWorkResult(std::move(outcome))] { result.reply(reply); });
        });
}

void executeAsync(std::function<void()> work) {
    foundation::globalQueue(foundation::QualityOfService::Background).async(std::move(work));
}

}  // namespace tervane::host
