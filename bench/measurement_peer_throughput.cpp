// Download and upload rate of the loopback measurement server, one connection per transport,
// against a minimal client made of the stream layer (protocol::Connection):
//
//   make bench          (or: cmake -S . -B build-bench -DVYL_BENCH=ON &&
//                        cmake --build build-bench --target measurement_peer_throughput)
//   build-bench/testing/peers/measurement_peer_throughput [SECONDS] [CHUNK_SIZE]
//
// BENCH_CLIENT_THREADS and BENCH_PEER_THREADS set the worker threads of either side (default 2).
//
// The download rate is the client's count of bytes over its own time; the upload rate is the
// server's last notification (bytes over its duration). Peer and client share this process
// and the machine's cores, so the figures are a lower bound of what the server can do.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "peers/MeasurementPeer.h"
#include "peers/TestCertificates.h"
#include "protocol/ClientTransport.h"
#include "protocol/Connection.h"
#include "runtime/Spawn.h"

using namespace std::chrono_literals;
using protocol::Connection;
using runtime::Task;
using tervane::testing::MeasurementPeer;
using Transport = MeasurementPeer::Transport;

namespace {

struct Rates {
    double downloadBps = 0;
    double uploadBps = 0;
    std::string error;
};

Task<Rates> measure(std::shared_ptr<Connection> c, std::uint32_t seconds) {
    Rates rates;
    zeptproto::Msg init;
    init.mutable_measurement_init_request()->set_protocol_version("0.1.0");
    auto answer = co_await c->pb_req_resp(init);
    if (!answer || !answer->has_measurement_init_response()) {
        rates.error = "init failed";
        co_return rates;
    }
    const std::uint32_t chunkSize = answer->measurement_init_response().chunksize();
    c->set_chunksize(chunkSize);

    zeptproto::Msg downlink;
    downlink.mutable_downlink_test_request()->set_seconds(seconds);
    co_await c->pb_req_resp(downlink);
    const auto start = std::chrono::steady_clock::now();
    // One deadline for the whole transfer, as a test procedure sets its grace limit.
    const auto deadline = runtime::deadline_after(std::chrono::seconds(seconds + 10));
    std::uint64_t bytes = 0;
    for (bool last = false; !last;) {
        auto chunk = co_await c->read_data(deadline);
        if (!chunk) {
            rates.error = "download: " + chunk.error();
            co_return rates;
        }
        last = *chunk;
        bytes += chunkSize;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.downloadBps = double(bytes) * 8 / elapsed;

    zeptproto::Msg uplink;
    uplink.mutable_uplink_test_request()->set_progress_update_ms(0);
    co_await c->pb_req_resp(uplink);
    const std::vector<std::uint8_t> payload(chunkSize - 1, 0xa5);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (bool last = false; !last;) {
        last = std::chrono::steady_clock::now() >= end;
        if (auto written = co_await c->write_data(payload, last); !written) {
            rates.error = "upload: " + written.error();
            co_return rates;
        }
    }
    auto done = co_await c->read_pb_message(runtime::deadline_after(10s));
    if (!done || !done->has_uplink_test_progress_notification()) {
        rates.error = "upload: no final notification";
        co_return rates;
    }
    const auto& n = done->uplink_test_progress_notification();
    rates.uploadBps = double(n.bytes()) * 8 / (double(n.duration_ns()) / 1e9);
    co_return rates;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t seconds = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 3;
    const std::uint32_t chunkSize = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 64 * 1024;
    tervane::testing::TestCertificates certificates;
    ::setenv("SSL_CERT_FILE", certificates.caFile().c_str(), 1);
    runtime::Runtime rt(std::getenv("BENCH_CLIENT_THREADS") ? std::atoi(std::getenv("BENCH_CLIENT_THREADS")) : 2);
    std::printf("measurement peer, one connection, chunk size %u, %u s each way\n", chunkSize, seconds);
    for (auto transport : {Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss}) {
        MeasurementPeer::Options options;
        options.transport = transport;
        options.chunkSize = chunkSize;
        options.threads = std::getenv("BENCH_PEER_THREADS") ? std::atoi(std::getenv("BENCH_PEER_THREADS")) : 2;
        const bool tls = transport == Transport::Tls || transport == Transport::Wss;
        if (tls) {
            options.tls = certificates.server();
        }
        MeasurementPeer peer(options);
        protocol::ClientStreamOptions client;
        client.host = "localhost";
        client.use_tls = tls;
        if (tls) {
            client.tls_context = protocol::TlsClientContext::create(false).value();
        }
        if (transport == Transport::Ws || transport == Transport::Wss) {
            client.ws_url = peer.wsUrl();
        }
        const auto strand = rt.make_strand();
        auto stream = rt.block_on(protocol::open_client_stream(
            strand, {boost::asio::ip::make_address("127.0.0.1"), peer.port()}, client));
        if (!stream) {
            std::printf("%-4s connect failed: %s\n", MeasurementPeer::transportName(transport).c_str(),
                        stream.error().c_str());
            return 1;
        }
        auto connection = std::make_shared<Connection>(std::move(*stream));
        const auto rates = rt.block_on(runtime::spawn(strand, measure(connection, seconds)).join()).value();
        if (!rates.error.empty()) {
            std::printf("%-4s %s\n", MeasurementPeer::transportName(transport).c_str(), rates.error.c_str());
            return 1;
        }
        std::printf("%-4s download %6.2f Gbit/s   upload %6.2f Gbit/s\n",
                    MeasurementPeer::transportName(transport).c_str(), rates.downloadBps / 1e9, rates.uploadBps / 1e9);
    }
    return 0;
}
