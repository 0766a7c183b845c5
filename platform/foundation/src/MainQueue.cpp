#include "platform_foundation/MainQueue.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "platform_foundation/Diagnostics.h"

namespace tervane::platform::foundation {

// Marks the calling thread as the one that runs the queue for its lifetime.
class MainQueue::Running {
public:
    explicit Running(MainQueue& queue) : queue_(queue) {
        std::lock_guard lock(queue_.mutex_);
        if (queue_.depth_ > 0 && queue_.runner_ != std::this_thread::get_id()) {
            throw std::logic_error("the main queue is already run by another thread");
        }
        queue_.runner_ = std::this_thread::get_id();
        ++queue_.depth_;
    }
    ~Running() {
        std::lock_guard lock(queue_.mutex_);
        if (--queue_.depth_ == 0) {
            queue_.runner_ = std::thread::id();
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    MainQueue& queue_;
};

MainQueue& mainQueue() {
    static auto* queue = new MainQueue();
    return *queue;
}

void MainQueue::async(WorkItem work) {
    if (!work) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    wake_.notify_all();
}

void MainQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
}

void MainQueue::runItem(WorkItem& item) {
    try {
        item();
    } catch (const std::exception& e) {
        reportProblem(std::string("main queue: a work item threw: ") + e.what());
    } catch (...) {
        reportProblem("main queue: a work item threw");
    }
    item = nullptr;
}

bool MainQueue::takeOne(WorkItem& item) {
    if (items_.empty()) {
        return false;
    }
    item = std::move(items_.front());
    items_.pop_front();
    return true;
}

void MainQueue::run() {
    Running running(*this);
    for (;;) {
        WorkItem item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopRequested_ || !items_.empty(); });
            if (stopRequested_) {
                stopRequested_ = false;
                return;
            }
            takeOne(item);
        }
        runItem(item);
    }
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    Running running(*this);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) {
            return true;
        }
        WorkItem item;
        {
            std::unique_lock lock(mutex_);
            if (!takeOne(item)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    lock.unlock();
                    return done();
                }
                const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
                wake_.wait_until(lock, slice, [&] { return !items_.empty(); });
                continue;
            }
        }
        runItem(item);
    }
}

std::size_t MainQueue::runPending() {
    Running running(*this);
    std::size_t count;
    {
        std::lock_guard lock(mutex_);
        count = items_.size();
    }
    std::size_t ran = 0;
    for (; ran < count; ++ran) {
        WorkItem item;
        {
            std::lock_guard lock(mutex_);
            if (!takeOne(item)) {
                break;
            }
        }
        runItem(item);
    }
    return ran;
}

bool MainQueue::isCurrent() const {
    std::lock_guard lock(mutex_);
    return depth_ > 0 && runner_ == std::this_thread::get_id();
}

std::size_t MainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace tervane::platform::foundation
