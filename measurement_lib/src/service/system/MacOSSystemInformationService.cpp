#include "service/system/MacOSSystemInformationService.h"

#include <Poco/Logger.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "helper/MacOSSystemHelper.h"
#include "platform_system/HostStatistics.h"
#include "platform_system/NetworkStatistics.h"

namespace tervane::measurement_library {

namespace {

Poco::Logger& logger() {
    static Poco::Logger& instance = Poco::Logger::get("MacOSSystemInformationService");
    return instance;
}

std::chrono::nanoseconds toSleep(std::chrono::milliseconds period) {
    using std::chrono::nanoseconds;
    constexpr auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(nanoseconds::max());
    if (period >= limit) return nanoseconds::max();
    return std::chrono::duration_cast<nanoseconds>(period);
}

// Tick differences wrap like the host's 32-bit counters: taken modulo 2^32 and
// read as signed.
int32_t tickDifference(uint32_t now, uint32_t before) { return static_cast<int32_t>(now - before); }

uint32_t word(const std::vector<int32_t>& ticks, size_t processor, unsigned state) {
    return static_cast<uint32_t>(ticks[processor * platform::CPU_STATE_MAX + state]);
}

}  // namespace

MacOSSystemInformationService::~MacOSSystemInformationService() {
    running = false;
    if (worker.valid()) worker.wait();
}

void MacOSSystemInformationService::start(Callback newCallback, std::chrono::milliseconds newPeriod) {
    bool expected = false;
    if (!running.compare_exchange_strong(expected, true)) return;
    period = newPeriod;
    callback = std::move(newCallback);
    worker = std::async(std::launch::async, [this] { (*this)(); });
}

void MacOSSystemInformationService::stop() {
    running = false;
    // wait(), not get(): a callback that threw has ended the worker, and that is not the caller's failure
    if (worker.valid()) worker.wait();
}

void MacOSSystemInformationService::operator()() {
    while (running) {
        if (period > std::chrono::milliseconds::zero()) sleep(toSleep(period));

        auto record = std::make_shared<InformationCallback>();
        record->cpuRam = InformationCallback::CpuRam{getCpuUsage(), getMemoryUsage()};

        auto [received, sent] = getActiveInterfaceRxTx();
        record->traffic = InformationCallback::Traffic{received, sent};

        const int32_t type = MacOSSystemHelper::getCurrentNetworkType();
        record->networkTypeId = type;
        if (type == MacOSSystemHelper::NETWORK_TYPE_LAN) {
            record->networkTypeName = "LAN";
        } else if (type == MacOSSystemHelper::NETWORK_TYPE_CELLULAR) {
            record->networkTypeName = "CELLULAR";
        } else if (type == MacOSSystemHelper::NETWORK_TYPE_WLAN) {
            record->networkTypeName = "WLAN";
        }

        if (callback) callback(std::move(record));
    }
}

std::optional<float> MacOSSystemInformationService::getCpuUsage() {
    int processors = platform::processorCount();
    if (processors < 0) processors = 1;

    std::unique_lock lock(cpuInfoMutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;

    if (!platform::processorLoadInfo(cpuInfo)) return std::nullopt;
    cpuInfoCount = static_cast<uint32_t>(cpuInfo.size());

    // The count and the load array come from two reads; a processor that came
    // or went between them must not index past the array.
    const size_t inArray = cpuInfoCount / platform::CPU_STATE_MAX;
    const size_t inPrevious = previousCpuInfoCount / platform::CPU_STATE_MAX;
    const size_t counted = std::min(static_cast<size_t>(processors), inArray);

    double usage;
    if (counted == 0) {
        usage = std::numeric_limits<double>::quiet_NaN();
    } else {
        double sum = 0;
        for (size_t i = 0; i < counted; ++i) {
            using namespace platform;
            double inUse;
            double idle;
            if (i < inPrevious) {
                const uint32_t busyNow = word(cpuInfo, i, CPU_STATE_USER) + word(cpuInfo, i, CPU_STATE_SYSTEM) +
                                         word(cpuInfo, i, CPU_STATE_NICE);
                const uint32_t busyBefore = word(previousCpuInfo, i, CPU_STATE_USER) +
                                            word(previousCpuInfo, i, CPU_STATE_SYSTEM) +
                                            word(previousCpuInfo, i, CPU_STATE_NICE);
                inUse = tickDifference(busyNow, busyBefore);
                idle = tickDifference(word(cpuInfo, i, CPU_STATE_IDLE), word(previousCpuInfo, i, CPU_STATE_IDLE));
            } else {
                inUse = static_cast<double>(word(cpuInfo, i, CPU_STATE_USER)) + word(cpuInfo, i, CPU_STATE_SYSTEM) +
                        word(cpuInfo, i, CPU_STATE_NICE);
                idle = word(cpuInfo, i, CPU_STATE_IDLE);
            }
            sum += inUse / (inUse + idle);
        }
        usage = sum / static_cast<double>(counted);
    }

    previousCpuInfo = std::move(cpuInfo);
    previousCpuInfoCount = cpuInfoCount;
    // cleared before the unlock: a concurrent reader refills cpuInfo as soon as it gets the mutex
    cpuInfo.clear();
    cpuInfoCount = 0;
    lock.unlock();

    if (!std::isfinite(usage)) {
        poco_information_f1(logger(), "\n\n\n\nIS NOT FINITE: %f ; returning nullopt\n\n\n\n", usage);
        return std::nullopt;
    }
    return static_cast<float>(usage);
}

std::optional<float> MacOSSystemInformationService::getMemoryUsage() {
    if (pageSize == -1) {
        auto value = platform::pageSize();
        if (!value) return std::nullopt;
        pageSize = *value;
    }
    if (memorySize == -1) {
        auto value = platform::physicalMemorySize();
        if (!value) return std::nullopt;
        memorySize = *value;
    }

    platform::VmStatistics statistics;
    if (!platform::vmStatistics(statistics)) return std::nullopt;

    const double used = static_cast<double>(statistics.activeCount + statistics.inactiveCount + statistics.wireCount) *
                        static_cast<double>(pageSize);
    const double share = used / static_cast<double>(memorySize);
    if (!std::isfinite(share)) return std::nullopt;
    return static_cast<float>(share);
}

std::pair<uint64_t, uint64_t> MacOSSystemInformationService::getActiveInterfaceRxTx() {
    auto active = MacOSSystemHelper::getActiveNetworkInterface();
    if (!active) return {0, 0};

    std::vector<platform::InterfaceByteCounters> list;
    std::string error;
    if (!platform::interfaceList(list, error)) {
        // A sampler outlives an unreadable interface list: this sample reports no
        // traffic, and the next readable one covers the gap.
        poco_error_f1(logger(), "sysctl: %s", error);
        return {0, 0};
    }

    uint64_t receivedTotal = 0;
    uint64_t sentTotal = 0;
    bool listed = false;
    for (const auto& entry : list) {
        if (entry.name == *active) {
            listed = true;
            receivedTotal += entry.rxBytes;
            sentTotal += entry.txBytes;
        }
    }
    // An active interface without counters (not there yet, or gone) is no reading: the first
    // one it gives is the baseline, and later ones cover the gap.
    if (!listed) return {0, 0};

    if (!trafficBaselineTaken) {
        trafficBaselineTaken = true;
        previousRxBytes = receivedTotal;
        previousTxBytes = sentTotal;
        return {0, 0};
    }
    const uint64_t received = receivedTotal < previousRxBytes ? 0 : receivedTotal - previousRxBytes;
    const uint64_t sent = sentTotal < previousTxBytes ? 0 : sentTotal - previousTxBytes;
    previousRxBytes = receivedTotal;
    previousTxBytes = sentTotal;
    return {received, sent};
}

}  // namespace tervane::measurement_library
