#include "helper/QosCallbackHelper.h"

#include <algorithm>
#include <cctype>

#include "service/Log.h"

namespace tervane::measurement_library {

QosCallbackHelper::QosCallbackHelper() = default;

std::string QosCallbackHelper::toUpper(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

void QosCallbackHelper::registerTest(const std::string& name) {
    const std::string type = toUpper(name);
    if (excludedTypes.count(type)) {
        return;
    }
    std::lock_guard lock(mutex);
    auto it = registeredTestCounts.find(type);
    if (it != registeredTestCounts.end()) {
        ++it->second;
    } else {
        registeredTestCounts[type] = 1;
        typeProgress[type] = 0;
    }
    ++registeredTestTotal;
    if (std::find(startedTypes.begin(), startedTypes.end(), name) == startedTypes.end()) {
        startedTypes.push_back(name);
    }
    state = "NOT_STARTED";
}

void QosCallbackHelper::qosTypeStarted(const std::string& name) {
    if (excludedTypes.count(toUpper(name))) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        state = "QOS_RUNNING";
        queueUpdateLocked();
    }
    deliverQueued();
}

void QosCallbackHelper::qosResultIn(const std::string& name) {
    const std::string type = toUpper(name);
    if (excludedTypes.count(type)) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        auto registered = registeredTestCounts.find(type);
        if (registered == registeredTestCounts.end()) {
            return;
        }
        const uint16_t finished = ++finishedTestCounts[type];
        typeProgress[type] = static_cast<float>(finished) / static_cast<float>(registered->second);
        if (finished == registered->second) {
            finishedTypes.insert(type);
        }
        ++finishedTestTotal;
        queueUpdateLocked();
    }
    deliverQueued();
}

void QosCallbackHelper::logProgressUpdate() const {
    {
        std::lock_guard lock(mutex);
        queueUpdateLocked();
    }
    deliverQueued();
}

void QosCallbackHelper::queueUpdateLocked() const {
    if (startedTypes.empty()) {
        return;
    }
    queued_.push_back(createUpdateLocked());
}

void QosCallbackHelper::deliverQueued() const {
    std::unique_lock lock(mutex);
    if (delivering_) {
        return;
    }
    delivering_ = true;
    while (!queued_.empty()) {
        std::shared_ptr<vyl::QosProgressUpdate> update = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
        try {
            vyl::Log::onQosUpdate.invokeIfSet(std::move(update));
        } catch (...) {
            // The snapshots still queued go out with the next delivery.
            lock.lock();
            delivering_ = false;
            throw;
        }
        lock.lock();
    }
    delivering_ = false;
}

std::shared_ptr<vyl::QosProgressUpdate> QosCallbackHelper::createUpdate() const {
    std::lock_guard lock(mutex);
    return createUpdateLocked();
}

std::shared_ptr<vyl::QosProgressUpdate> QosCallbackHelper::createUpdateLocked() const {
    auto update = std::make_shared<vyl::QosProgressUpdate>();
    update->qos_test_state = state;
    update->progress = registeredTestTotal == 0
                           ? 0.0
                           : static_cast<double>(static_cast<float>(finishedTestTotal) /
                                                 static_cast<float>(registeredTestTotal));
    update->started_qos_types = startedTypes;
    update->finished_qos_types.assign(finishedTypes.begin(), finishedTypes.end());
    update->qos_type_to_progress = typeProgress;
    return update;
}

}  // namespace tervane::measurement_library
