// Download and upload of the whole speed-test engine (controller, runners, phaser) with 1, 2,
// 4 and 8 runners against the measurement server on loopback, and the client's CPU time per Gbit:
//
//   cmake -S . -B build-bench -DVYL_BENCH=ON && cmake --build build-bench --target client_engine_throughput
//   build-bench/bench/client_engine_throughput [SECONDS] [CHUNK_SIZE]
//
// The server runs in a child process forked before any thread starts, so the CPU time read
// from getrusage is the client's alone. The client uses a runtime of 10 workers, as a run does.
// CPU s/Gbit is CPU seconds per Gbit moved, which is the same as CPU seconds per second of
// test per Gbit/s.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ForkedPeer.h"
#include "client/VarloPhaser.h"

namespace {

using namespace std::chrono_literals;
using tervane::testing::MeasurementPeer;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
    double gbps = 0;
    double cpu = 0;
    std::string error;
};

}  // namespace

int main(int argc, char** argv) {
    const auto duration = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 3);
    const std::uint32_t chunkSize = argc > 2 ? std::uint32_t(std::atoi(argv[2])) : 65536;

    std::printf("%-8s %-9s %10s %12s %12s\n", "runners", "direction", "Gbit/s", "CPU s", "CPU s/Gbit");
    double one[2] = {0, 0};
    double four[2] = {0, 0};
    for (std::uint8_t runners : {1, 2, 4, 8}) {
        for (bool uplink : {false, true}) {
            MeasurementPeer::Options options;
            options.chunkSize = chunkSize;
            options.threads = 4;
            int port = 0;
            int keepAlive = -1;
            const pid_t peer = bench::startPeer(options, port, keepAlive);
            Figures figures;
            {
                runtime::Runtime rt(10);
                client::ControllerSettings settings;
                settings.addresses = {{boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}};
                settings.host = "localhost";
                settings.downlink_connections = runners;
                settings.uplink_connections = runners;
                settings.token = shared::tokenhelper::ZeptToken::from_secret("bench").value();
                auto controller = rt.block_on(client::VarloController::create(rt, settings));
                if (!controller) {
                    std::fprintf(stderr, "controller: %s\n", controller.error().c_str());
                    return 1;
                }
                client::VarloPhaser phaser(std::move(*controller), std::nullopt, 1);
                // Warm-up: connections and allocators settle.
                (void)rt.block_on(uplink ? phaser.uplink_pretest(300ms) : phaser.downlink_pretest(300ms));
                const double before = cpuSeconds();
                auto result = rt.block_on(uplink ? phaser.uplink_test(duration) : phaser.downlink_test(duration));
                figures.cpu = cpuSeconds() - before;
                if (result) {
                    figures.gbps = double(*result->bps) / 1e9;
                } else {
                    figures.error = result.error();
                }
                rt.block_on(phaser.cleanup());
            }
            bench::stopPeer(peer, keepAlive);
            if (!figures.error.empty()) {
                std::fprintf(stderr, "%d runners: %s\n", int(runners), figures.error.c_str());
                continue;
            }
            const double gbit = figures.gbps * double(duration.count());
            if (runners == 1) {
                one[uplink] = figures.gbps;
            } else if (runners == 4) {
                four[uplink] = figures.gbps;
            }
            std::printf("%-8d %-9s %10.2f %12.2f %12.3f\n", int(runners), uplink ? "uplink" : "downlink", figures.gbps,
                        figures.cpu, gbit > 0 ? figures.cpu / gbit : 0.0);
        }
    }
    std::printf("4 runners against 1: downlink x%.2f, uplink x%.2f\n", one[0] > 0 ? four[0] / one[0] : 0.0,
                one[1] > 0 ? four[1] / one[1] : 0.0);
    return 0;
}
