#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace runtime {

// The asynchronous runtime of the speed test: Boost.Asio with C++20 coroutines. Every
// coroutine that touches one connection runs on that connection's strand, so the objects of a
// connection need no locks of their own; the building blocks of this library (locks, queues,
// the broadcast channel, join handles) are thread-safe and may be shared between strands.
using Executor = boost::asio::any_io_executor;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
template <class T>
using Task = boost::asio::awaitable<T>;

// Worker threads, each running an io_context of its own. A strand lives on one of them
// (make_strand() hands the contexts out in turn), so everything a connection does runs on one
// thread: a completion never wakes another thread, and a coroutine's frame is freed on the
// thread that made it (Asio's per-thread frame cache then serves the next one). Work that
// crosses connections goes through the thread-safe building blocks of this library. The
// threads start in the constructor and are joined by stop() or the destructor; work that is
// still queued then is dropped.
class Runtime {
public:
    explicit Runtime(std::size_t threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // An executor of the next worker.
    Executor executor() { return next().get_executor(); }
    // A new strand on the next worker: the executor of one connection and of the coroutines
    // that use it.
    Strand make_strand() { return boost::asio::make_strand(next()); }
    // The first worker's context.
    boost::asio::io_context& context() { return *contexts_.front(); }
    std::size_t threads() const { return contexts_.size(); }

    // Runs `task` on a strand of its own and blocks the calling thread (which must not be
    // one of the workers) until it ends; returns its value or rethrows its exception.
    template <class T>
    T block_on(Task<T> task) {
        std::promise<T> promise;
        auto future = promise.get_future();
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(make_strand(), std::move(task), [&promise](std::exception_ptr error) {
                if (error) {
                    promise.set_exception(error);
                } else {
                    promise.set_value();
                }
            });
        } else {
            // co_spawn hands a default-made value to a failed task's handler; the optional lets
            // values without a default (Expected) through.
            boost::asio::co_spawn(make_strand(), optional_result(std::move(task)),
                                  [&promise](std::exception_ptr error, std::optional<T> value) {
                                      if (error) {
                                          promise.set_exception(error);
                                      } else {
                                          promise.set_value(std::move(*value));
                                      }
                                  });
        }
        return future.get();
    }

    template <class T>
    static Task<std::optional<T>> optional_result(Task<T> task) {
        co_return std::optional<T>(co_await std::move(task));
    }

    // Ends the run of every worker and joins them; idempotent.
    void stop();

private:
    // An io_context whose teardown can be split in two: the coroutines of one worker may hold
    // sockets and timers of another, so every context drops its queued work before any of them
    // frees its services.
    class Context : public boost::asio::io_context {
    public:
        // One thread runs it: Asio then keeps its own posts on a private queue.
        Context() : boost::asio::io_context(1) {}
        using boost::asio::io_context::destroy;
        using boost::asio::io_context::shutdown;
    };
    boost::asio::io_context& next();

    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace runtime
