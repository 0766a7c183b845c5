#include "shared/Log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace shared::log {

namespace {

std::mutex sinkMutex;
std::shared_ptr<const Sink> currentSink;
std::atomic<bool> attached{false};

}  // namespace

void set_sink(Sink sink) {
    std::lock_guard lock(sinkMutex);
    if (sink) {
        currentSink = std::make_shared<const Sink>(std::move(sink));
        attached = true;
    } else {
        currentSink.reset();
        attached = false;
    }
}

bool enabled(Level) { return attached.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view text) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = currentSink;
    }
    if (sink) {
        (*sink)(level, target, text);
    }
}

}  // namespace shared::log
