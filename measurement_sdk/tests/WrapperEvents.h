#pragma once

// Test support for the measurement wrapper: a delegate that records what it
// hears, and a recorder of the wrapper's notifications on the default centre.

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform_foundation/Error.h"
#include "platform_foundation/NotificationCenter.h"
#include "platform_foundation/String.h"
#include "platform_foundation/Value.h"
#include "wrapper/FullMeasurementResult.h"
#include "wrapper/IntermediateResult.h"
#include "wrapper/VylServiceDelegate.h"

namespace tervane::sdk_testing {

namespace foundation = platform::foundation;

// One event as the host heard it, through the delegate or a notification.
struct HeardEvent {
    std::string kind;  // "intermediate", "full", "qos", "error"
    std::shared_ptr<wrapper::IntermediateResult> intermediate;
    foundation::List intermediateStrings;  // a notification's object
    std::shared_ptr<wrapper::FullMeasurementResult> full;
    std::string qosDocument;
    std::optional<foundation::Error> error;
};

class EventLog {
public:
    void add(HeardEvent event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<HeardEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<HeardEvent> of(const std::string& kind) const {
        std::vector<HeardEvent> out;
        for (auto& event : events()) {
            if (event.kind == kind) out.push_back(event);
        }
        return out;
    }
    std::size_t count(const std::string& kind) const { return of(kind).size(); }

private:
    mutable std::mutex mutex_;
    std::vector<HeardEvent> events_;
};

// A delegate with the methods `withMethods` names ("intermediate", "full",
// "qos", "error"); the others stay empty, so the wrapper posts those.
inline std::shared_ptr<wrapper::VylServiceDelegate> recordingDelegate(
    EventLog& log, const std::vector<std::string>& withMethods = {"intermediate", "full", "qos", "error"}) {
    auto delegate = std::make_shared<wrapper::VylServiceDelegate>();
    for (const auto& method : withMethods) {
        if (method == "intermediate") {
            delegate->vylServiceDidPublishIntermediateResult = [&log](const auto& result) {
                log.add({"intermediate", result, {}, nullptr, "", std::nullopt});
            };
        } else if (method == "full") {
            delegate->vylServiceDidFinishMeasurement = [&log](const auto& result) {
                log.add({"full", nullptr, {}, result, "", std::nullopt});
            };
        } else if (method == "qos") {
            delegate->vylServiceDidPublishQosUpdate = [&log](const foundation::String& document) {
                log.add({"qos", nullptr, {}, nullptr, document.str(), std::nullopt});
            };
        } else if (method == "error") {
            delegate->vylServiceDidFailWithError = [&log](const foundation::Error& error) {
                log.add({"error", nullptr, {}, nullptr, "", error});
            };
        }
    }
    return delegate;
}

// The wrapper's four notifications while it lives.
class NotificationLog : public EventLog {
public:
    NotificationLog() {
        auto& center = foundation::NotificationCenter::defaultCenter();
        for (const char* name : {"intermediate", "full", "qos", "error"}) {
            ids_.push_back(center.addObserver(name, [this](const foundation::Notification& n) {
                HeardEvent event{n.name, nullptr, {}, nullptr, "", std::nullopt};
                if (n.name == "intermediate") {
                    event.intermediateStrings = std::any_cast<foundation::List>(n.object);
                } else if (n.name == "full") {
                    event.full = std::any_cast<std::shared_ptr<wrapper::FullMeasurementResult>>(n.object);
                } else if (n.name == "qos") {
                    event.qosDocument = std::any_cast<foundation::String>(n.object).str();
                } else {
                    event.error = std::any_cast<foundation::Error>(n.object);
                }
                add(std::move(event));
            }));
        }
    }
    ~NotificationLog() {
        for (const auto id : ids_) {
            foundation::NotificationCenter::defaultCenter().removeObserver(id);
        }
    }
    NotificationLog(const NotificationLog&) = delete;
    NotificationLog& operator=(const NotificationLog&) = delete;

private:
    std::vector<foundation::NotificationCenter::ObserverId> ids_;
};

}  // namespace tervane::sdk_testing
