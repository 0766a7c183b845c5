#pragma once

// The system-information sampler: a worker thread that, once a period, reads
// the CPU load, the memory use, the traffic of the active interface since the
// previous sample and the network type, and hands one record to a callback.
//
// Threads: start, stop and the destructor are called from one owning thread;
// the callback runs on the worker. Liveness: the first sample comes one period
// after start; stop waits for a period that has begun and its sample, so it
// takes up to one period plus one sample.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "service/InformationCallback.h"

namespace tervane::measurement_library {

class MacOSSystemInformationService {
public:
    using Callback = std::function<void(std::shared_ptr<InformationCallback>)>;
    // The worker's wait between samples; tests hand in one that also records each wait.
    using Sleep = std::function<void(std::chrono::nanoseconds)>;

    MacOSSystemInformationService() = default;
    explicit MacOSSystemInformationService(Sleep sleep) : sleep(std::move(sleep)) {}
    ~MacOSSystemInformationService();
    MacOSSystemInformationService(const MacOSSystemInformationService&) = delete;
    MacOSSystemInformationService& operator=(const MacOSSystemInformationService&) = delete;

    // Does nothing while already running, so the first callback and period stay.
    void start(Callback callback, std::chrono::milliseconds period);
    void stop();
    // From start until stop is called; any thread may ask (a test's sleep hook holds a wait
    // until the stop has been asked for).
    bool isRunning() const { return running; }

    // The worker loop.
    void operator()();

    std::optional<float> getCpuUsage();
    std::optional<float> getMemoryUsage();
    // (received, sent) on the active interface since the previous call; (0, 0)
    // on the first call and whenever the counters cannot be read.
    std::pair<uint64_t, uint64_t> getActiveInterfaceRxTx();

private:
    std::atomic<bool> running{false};
    Callback callback;
    std::future<void> worker;
    std::chrono::milliseconds period{0};
    Sleep sleep = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };

    // Four tick counters per processor (user, system, idle, nice); the counts
    // are in 32-bit words.
    std::vector<int32_t> cpuInfo;
    uint32_t cpuInfoCount = 0;
    std::vector<int32_t> previousCpuInfo;
    uint32_t previousCpuInfoCount = 0;
    std::mutex cpuInfoMutex;

    int64_t memorySize = -1;
    int32_t pageSize = -1;

    // Set by the first readable sample: counters that start at zero (a fresh interface, a
    // network namespace's own loopback) are a baseline too.
    bool trafficBaselineTaken = false;
    uint64_t previousRxBytes = 0;
    uint64_t previousTxBytes = 0;
};

}  // namespace tervane::measurement_library
