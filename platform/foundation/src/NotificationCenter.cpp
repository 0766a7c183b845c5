#include "platform_foundation/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

#include "platform_foundation/Diagnostics.h"

namespace tervane::platform::foundation {

struct NotificationCenter::Observer {
    ObserverId id;
    std::optional<std::string> name;
    NotificationBlock block;
    // Guarded by the centre's mutex.
    bool removed = false;
    int running = 0;
    std::condition_variable idle;
};

namespace {

// The observers this thread is inside of, so that an observer that removes
// itself does not wait for its own call to end.
thread_local std::vector<const void*> callingObservers;

}  // namespace

NotificationCenter::NotificationCenter() = default;

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* center = new NotificationCenter();
    return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(std::optional<std::string> name,
                                                               NotificationBlock block) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->block = std::move(block);
    std::lock_guard lock(mutex_);
    observer->id = nextId_++;
    observers_.push_back(observer);
    return observer->id;
}

void NotificationCenter::removeObserver(ObserverId id) {
    std::unique_lock lock(mutex_);
    const auto it = std::find_if(observers_.begin(), observers_.end(),
                                 [id](const std::shared_ptr<Observer>& o) { return o->id == id; });
    if (it == observers_.end()) {
        return;
    }
    std::shared_ptr<Observer> observer = *it;
    observers_.erase(it);
    observer->removed = true;
    const auto own = std::count(callingObservers.begin(), callingObservers.end(), observer.get());
    observer->idle.wait(lock, [&] { return observer->running <= own; });
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& observer : observers_) {
            if (!observer->name || *observer->name == notification.name) {
                targets.push_back(observer);
            }
        }
    }
    for (const auto& observer : targets) {
        {
            std::lock_guard lock(mutex_);
            if (observer->removed) {
                continue;
            }
            ++observer->running;
        }
        callingObservers.push_back(observer.get());
        try {
            observer->block(notification);
        } catch (const std::exception& e) {
            reportProblem("notification centre: an observer of \"" + notification.name + "\" threw: " + e.what());
        } catch (...) {
            reportProblem("notification centre: an observer of \"" + notification.name + "\" threw");
        }
        callingObservers.pop_back();
        std::lock_guard lock(mutex_);
        if (--observer->running == 0 || observer->removed) {
            observer->idle.notify_all();
        }
    }
}

void NotificationCenter::postNotificationName(std::string name, std::any object, std::optional<Value> userInfo) {
    post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

std::size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

}  // namespace tervane::platform::foundation
