#include "runtime/Runtime.h"

namespace runtime {

Runtime::Runtime(std::size_t threads) {
    const std::size_t count = threads == 0 ? 1 : threads;
    contexts_.reserve(count);
    work_.reserve(count);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<Context>());
        work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([context = contexts_[i].get()] { context->run(); });
    }
}

Runtime::~Runtime() {
    stop();
    for (auto& context : contexts_) {
        context->shutdown();
    }
    for (auto& context : contexts_) {
        context->destroy();
    }
}

boost::asio::io_context& Runtime::next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::stop() {
    work_.clear();
    for (auto& context : contexts_) {
        context->stop();
    }
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

}  // namespace runtime
