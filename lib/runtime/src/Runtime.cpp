#include "runtime/Runtime.h"

namespace runtime {

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(threads == 0 ? 1 : threads)), work_(boost::asio::make_work_guard(context_)) {
    const std::size_t count = threads == 0 ? 1 : threads;
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

}  // namespace runtime
