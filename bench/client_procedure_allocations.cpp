// Heap allocations per data chunk of the client's throughput procedures (downlink_test,
// uplink_test) on each transport, and their rate on loopback:
//
//   cmake -S . -B build-bench -DVYL_BENCH=ON && cmake --build build-bench --target client_procedure_allocations
//   build-bench/bench/client_procedure_allocations [SECONDS] [CHUNK_SIZE]
//
// The measurement server runs in a child process forked before any thread starts, so the
// counter (a replaced global operator new) sees the client alone. The hot paths are meant to
// allocate nothing per chunk; what is left is per test (requests, tasks, the progress queue's
// blocks) or, on WebSocket, the transport's own message buffer per write.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "BenchClient.h"
#include "ForkedPeer.h"
#include "peers/MeasurementPeer.h"
#include "peers/TestCertificates.h"
#include "protocol/ClientProtocol.h"
#include "protocol/ClientTransport.h"
#include "runtime/Spawn.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using tervane::testing::MeasurementPeer;
using Transport = MeasurementPeer::Transport;

struct Figures {
    double chunks = 0;
    double allocations = 0;
    double seconds = 0;
    std::string error;
};

runtime::Task<void> measure(protocol::ClientProtocol& protocol, bool uplink, std::chrono::seconds duration,
                            Figures& figures) {
    auto init = co_await protocol.measurement_init();
    if (!init) {
        figures.error = init.error();
        co_return;
    }
    // Warm-up: the first chunks fill the allocators' caches.
    (void)co_await protocol.downlink_pretest(200ms);
    (void)co_await protocol.uplink_pretest(200ms);
    const auto before = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    auto result = uplink ? co_await protocol.uplink_test(duration, {}) : co_await protocol.downlink_test(duration, {});
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.allocations = double(allocations.load() - before);
    if (!result) {
        figures.error = result.error();
        co_return;
    }
    figures.chunks = double(result->second) / protocol.chunksize();
}

}  // namespace

int main(int argc, char** argv) {
    const auto duration = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 2);
    const std::uint32_t chunkSize = argc > 2 ? std::uint32_t(std::atoi(argv[2])) : 65536;

    // The certificates are made before the children fork, once.
    tervane::testing::TestCertificates certificates;
    const auto server = certificates.server();
    setenv("SSL_CERT_FILE", certificates.caFile().c_str(), 1);

    std::printf("%-5s %-9s %12s %14s %12s\n", "", "direction", "chunks", "allocs/chunk", "Gbit/s");
    for (Transport transport : {Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss}) {
        for (bool uplink : {false, true}) {
            int port = 0;
            int keepAlive = -1;
            MeasurementPeer::Options peerOptions;
            peerOptions.transport = transport;
            peerOptions.chunkSize = chunkSize;
            peerOptions.threads = 2;
            if (transport == Transport::Tls || transport == Transport::Wss) {
                peerOptions.tls = server;
            }
            const pid_t peer = bench::startPeer(peerOptions, port, keepAlive);
            Figures figures;
            {
                runtime::Runtime rt(2);
                const auto strand = rt.make_strand();
                protocol::ClientStreamOptions options;
                options.host = "localhost";
                options.use_tls = transport == Transport::Tls || transport == Transport::Wss;
                if (options.use_tls) {
                    options.tls_context = protocol::TlsClientContext::create(false).value();
                }
                if (transport == Transport::Ws || transport == Transport::Wss) {
                    options.ws_url = "ws://127.0.0.1:" + std::to_string(port);
                }
                auto protocol = bench::connectClient(rt, strand, port, options);
                if (!protocol) {
                    return 1;
                }
                (void)rt.block_on(runtime::spawn(strand, measure(*protocol, uplink, duration, figures)).join());
            }
            bench::stopPeer(peer, keepAlive);
            if (!figures.error.empty()) {
                std::fprintf(stderr, "%s: %s\n", MeasurementPeer::transportName(transport).c_str(), figures.error.c_str());
                continue;
            }
            std::printf("%-5s %-9s %12.0f %14.4f %12.2f\n", MeasurementPeer::transportName(transport).c_str(),
                        uplink ? "uplink" : "downlink", figures.chunks, figures.allocations / figures.chunks,
                        figures.chunks * chunkSize * 8 / figures.seconds / 1e9);
        }
    }
    return 0;
}
