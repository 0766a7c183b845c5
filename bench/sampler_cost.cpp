// The cost of one system-information sampler at its 1 s period, measured from
// outside:
//
//   cmake -S . -B build -DVYL_BENCH=ON && cmake --build build --target sampler_cost
//   /usr/bin/time -v build/measurement_lib/sampler_cost 60
//
// "Percent of CPU this job got" is the sampler's share of one core (the main
// thread only sleeps). An optional second argument names the interface whose
// traffic is counted instead of the default route's (e.g. "lo").

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform_system/SystemRoots.h"
#include "service/system/MacOSSystemInformationService.h"

using tervane::measurement_library::InformationCallback;
using tervane::measurement_library::MacOSSystemInformationService;

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (argc > 2) tervane::platform::SystemRoots::setActiveInterfaceOverride(std::string(argv[2]));

    std::atomic<int> samples{0};
    std::atomic<uint64_t> traffic{0};
    MacOSSystemInformationService sampler;
    sampler.start(
        [&](std::shared_ptr<InformationCallback> record) {
            ++samples;
            if (record->traffic) traffic += record->traffic->rxBytes.value_or(0) + record->traffic->txBytes.value_or(0);
        },
        std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sampler.stop();
    std::printf("%d samples in %d s, %llu bytes of traffic\n", samples.load(), seconds,
                static_cast<unsigned long long>(traffic.load()));
    return 0;
}
