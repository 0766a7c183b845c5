#include "helper/SentryHelper.h"

#include <Poco/Logger.h>

#include <mutex>
#include <utility>

namespace tervane::measurement_library {

namespace {

struct ContextSlot {
    std::mutex mutex;
    SentryHelper::Context context;
};

ContextSlot& contextSlot() {
    static ContextSlot slot;
    return slot;
}

}  // namespace

SentryHelper::Context SentryHelper::context() {
    auto& slot = contextSlot();
    std::lock_guard lock(slot.mutex);
    return slot.context;
}

void SentryHelper::setContext(Context context) {
    auto& slot = contextSlot();
    std::lock_guard lock(slot.mutex);
    slot.context = std::move(context);
}

Poco::Logger& SentryHelper::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("SentryHelper");
    return logger;
}

void SentryHelper::configureSentry(RunnerConfiguration&) {
    poco_information(getLogger(), "Sentry support has not been added at compile time");
}

void SentryHelper::configureSentry(const std::string&, const std::string&, bool) {
    poco_information(getLogger(), "Sentry support has not been added at compile time");
}

void SentryHelper::updateSentryContext() {}

void SentryHelper::addBreadcrumb(const std::string& type, const std::string& message) {
    poco_debug_f2(getLogger(), "Not adding breadcrumb with type '%s' and message '%s' because sentry is not available",
                  type, message);
}

void SentryHelper::addPocoLogMessage(const Poco::Message&) {}

void SentryHelper::captureMessage(const std::string& message, const std::string&, const std::string&) {
    poco_debug_f1(getLogger(), "Not capturing event with message '%s' because sentry is not available", message);
}

void SentryHelper::captureException(const std::exception& exception) {
    poco_debug_f1(getLogger(), "Not capturing exception with message '%s' because sentry is not available",
                  std::string(exception.what()));
}

}  // namespace tervane::measurement_library
