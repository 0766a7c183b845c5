#pragma once

// NSNotificationCenter: observers by notification name, posts delivered
// synchronously on the posting thread, in the order the observers were added.
//
// Thread-safe. Observers are called outside the centre's lock, so an observer
// may post, add or remove observers itself. After removeObserver returns, that
// observer is not running on any other thread and is never called again (a
// removal from inside the observer's own call returns without waiting for
// that call). An observer added during a post does not receive that post.
// An exception thrown by an observer is reported (Diagnostics) and the post
// goes on with the next observer.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform_foundation/Value.h"

namespace tervane::platform::foundation {

struct Notification {
    std::string name;
    // The notification's object: any value, held by copy (a list of strings,
    // a result object, an Error, ...). Empty when there is none.
    std::any object;
    // The user information dictionary; absent when there is none.
    std::optional<Value> userInfo;
};

using NotificationBlock = std::function<void(const Notification&)>;

class NotificationCenter {
public:
    using ObserverId = std::uint64_t;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process-wide centre; never destroyed.
    static NotificationCenter& defaultCenter();

    // addObserverForName:object:queue:usingBlock: with no object filter and
    // delivery on the posting thread. nullopt: every notification.
    ObserverId addObserver(std::optional<std::string> name, NotificationBlock block);
    // Unknown or already removed ids are ignored.
    void removeObserver(ObserverId id);

    void post(const Notification& notification);
    void postNotificationName(std::string name, std::any object = {}, std::optional<Value> userInfo = std::nullopt);

    std::size_t observerCount() const;

private:
    struct Observer;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Observer>> observers_;
    ObserverId nextId_ = 1;
};

}  // namespace tervane::platform::foundation
