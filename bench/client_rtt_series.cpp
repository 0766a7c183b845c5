// One RTT TCP series of the client's procedure, longer than a speed test's 20 pings, so that
// its median holds still enough to compare two builds: prints the median and the quartiles of
// the round trips in microseconds.
//
//   build-bench/bench/client_rtt_series [PINGS] [INTERVAL_MS] [PORT]
//
// Without PORT the measurement server (plain TCP) runs in a child process forked before any
// thread starts; with PORT the series goes to a measurement-peer already listening on
// 127.0.0.1:PORT (to look at that process with perf or strace).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchClient.h"
#include "ForkedPeer.h"
#include "peers/MeasurementPeer.h"
#include "protocol/ClientProtocol.h"
#include "protocol/ClientTransport.h"
#include "runtime/Spawn.h"

namespace {

using namespace std::chrono_literals;

runtime::Task<shared::Expected<protocol::RttTcpResult>> series(protocol::ClientProtocol& protocol, std::uint32_t pings,
                                                               std::chrono::milliseconds interval) {
    auto init = co_await protocol.measurement_init();
    if (!init) {
        co_return shared::fail(init.error());
    }
    co_return co_await protocol.rtt_tcp_ping(pings, 32, interval, interval * (pings + 100), {});
}

}  // namespace

int main(int argc, char** argv) {
    const auto pings = static_cast<std::uint32_t>(argc > 1 ? std::max(1, std::atoi(argv[1])) : 500);
    const auto interval = std::chrono::milliseconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 10);
    int port = argc > 3 ? std::atoi(argv[3]) : 0;
    pid_t peer = -1;
    int keepAlive = -1;
    if (port == 0) {
        tervane::testing::MeasurementPeer::Options options;
        options.threads = 4;
        peer = bench::startPeer(options, port, keepAlive);
    }
    int status = 0;
    {
        runtime::Runtime rt(4);
        const auto strand = rt.make_strand();
        auto protocol = bench::connectClient(rt, strand, port, {});
        if (!protocol) {
            return 1;
        }
        auto result = rt.block_on(runtime::spawn(strand, series(*protocol, pings, interval)).join());
        if (!result || !*result || (*result)->empty()) {
            std::fprintf(stderr, "series failed: %s\n", result && !*result ? (*result).error().c_str() : "no round trip");
            status = 1;
        } else {
            std::vector<double> trips;
            for (const auto& [time, rtt] : **result) {
                trips.push_back(std::chrono::duration<double, std::micro>(rtt).count());
            }
            std::sort(trips.begin(), trips.end());
            const auto at = [&](double q) { return trips[static_cast<std::size_t>(q * double(trips.size() - 1))]; };
            std::printf("{\"pings\": %zu, \"median_us\": %.1f, \"q1_us\": %.1f, \"q3_us\": %.1f}\n", trips.size(),
                        at(0.5), at(0.25), at(0.75));
        }
    }
    if (peer > 0) {
        bench::stopPeer(peer, keepAlive);
    }
    return status;
}
