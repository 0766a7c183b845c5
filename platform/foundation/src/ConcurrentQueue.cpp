#include "platform_foundation/ConcurrentQueue.h"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform_foundation/Diagnostics.h"

namespace tervane::platform::foundation {

struct ConcurrentQueue::State {
    ConcurrentQueueOptions options;
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable allEnded;
    std::deque<WorkItem> items;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
    bool limitReported = false;
};

namespace {

thread_local const ConcurrentQueue::State* currentQueue = nullptr;

void runItem(const ConcurrentQueue::State& state, WorkItem& item) {
    try {
        item();
    } catch (const std::exception& e) {
        reportProblem("queue " + state.options.name + ": a work item threw: " + e.what());
    } catch (...) {
        reportProblem("queue " + state.options.name + ": a work item threw");
    }
    item = nullptr;
}

void workerLoop(const std::shared_ptr<ConcurrentQueue::State>& state) {
    currentQueue = state.get();
    const std::string threadName = "q-" + state->options.name.substr(0, 13);
    ::pthread_setname_np(::pthread_self(), threadName.c_str());

    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->items.empty()) {
            WorkItem item = std::move(state->items.front());
            state->items.pop_front();
            lock.unlock();
            runItem(*state, item);
            lock.lock();
            continue;
        }
        if (state->stopping) {
            break;
        }
        ++state->idle;
        const bool woken = state->work.wait_for(lock, state->options.idleTimeout,
                                                [&] { return !state->items.empty() || state->stopping; });
        --state->idle;
        if (!woken) {
            break;
        }
    }
    if (--state->threads == 0) {
        state->allEnded.notify_all();
    }
}

// Under the state's mutex; returns a problem to report once it is released.
std::string startThread(const std::shared_ptr<ConcurrentQueue::State>& state) {
    ++state->threads;
    try {
        std::thread([state] { workerLoop(state); }).detach();
    } catch (const std::system_error& e) {
        --state->threads;
        // The item stays queued; an existing thread or the next submission
        // picks it up.
        return "queue " + state->options.name + ": no new thread: " + e.what();
    }
    return {};
}

}  // namespace

ConcurrentQueue::ConcurrentQueue(ConcurrentQueueOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    if (state_->options.maxThreads == 0) {
        state_->options.maxThreads = 1;
    }
}

ConcurrentQueue::~ConcurrentQueue() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work.notify_all();
    if (currentQueue == state_.get()) {
        lock.unlock();
        reportProblem("queue " + state_->options.name + ": destroyed from its own work item; not waiting for it");
        return;
    }
    state_->allEnded.wait(lock, [&] { return state_->threads == 0; });
}

void ConcurrentQueue::async(WorkItem work) {
    if (!work) {
        return;
    }
    std::string problem;
    {
        std::lock_guard lock(state_->mutex);
        state_->items.push_back(std::move(work));
        if (state_->items.size() > state_->idle) {
            if (state_->threads < state_->options.maxThreads) {
                problem = startThread(state_);
            } else if (!state_->limitReported) {
                state_->limitReported = true;
                problem = "queue " + state_->options.name + ": all " + std::to_string(state_->threads) +
                          " threads are busy; work waits for one";
            }
        }
        state_->work.notify_one();
    }
    if (!problem.empty()) {
        reportProblem(problem);
    }
}

std::size_t ConcurrentQueue::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t ConcurrentQueue::idleThreadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

std::size_t ConcurrentQueue::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
}

ConcurrentQueue& globalQueue(QualityOfService qos) {
    static const std::array<ConcurrentQueue*, 5> queues = [] {
        const std::array<const char*, 5> names = {"user-interactive", "user-initiated", "default", "utility",
                                                  "background"};
        std::array<ConcurrentQueue*, 5> made{};
        for (std::size_t i = 0; i < made.size(); ++i) {
            ConcurrentQueueOptions options;
            options.name = names[i];
            made[i] = new ConcurrentQueue(std::move(options));
        }
        return made;
    }();
    return *queues[static_cast<std::size_t>(qos)];
}

}  // namespace tervane::platform::foundation
