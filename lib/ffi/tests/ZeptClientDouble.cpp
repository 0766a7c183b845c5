#include "ZeptClientDouble.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

struct zept_client_t {
    zept_client_double::RecordedConfig config;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::condition_variable stopped;
};

namespace zept_client_double {

namespace {

std::mutex stateMutex;
Script script = cannedScript();
Observed seen;
int runsNow = 0;

zept_client_measurement_status_t record(uint32_t phase, float phaseProgress, float totalProgress, uint64_t rttTcpNs,
                                        uint64_t rttUdpNs, float downlinkBps, float uplinkBps) {
    zept_client_measurement_status_t status{};
    status.phase = phase;
    status.phase_progress = phaseProgress;
    status.total_progress = totalProgress;
    status.rtt_tcp_avg_ns = rttTcpNs;
    status.rtt_udp_avg_ns = rttUdpNs;
    status.downlink_bps = downlinkBps;
    status.uplink_bps = uplinkBps;
    return status;
}

Script currentScript() {
    std::lock_guard lock(stateMutex);
    return script;
}

// Waits up to `pause`; true when the client was told to stop.
bool stopWithin(zept_client_t& client, std::chrono::milliseconds pause) {
    std::unique_lock lock(client.mutex);
    return client.stopped.wait_for(lock, pause, [&] { return client.stop.load(); });
}

}  // namespace

const char* cannedResultJson() {
    return R"({"rtt_tcp":{"relative_start_time_ns":3000000000,"duration_ns":100000000,"num_requested":2,"num_sent":2,)"
           R"("rtt_min_ns":14000000,"rtt_max_ns":16000000,"rtt_avg_ns":15000000,"rtt_med_ns":15000000,)"
           R"("rtt_std_dev_ns":1000000,"rtt_var_ns":1000000000000,"connection_stream_info":[{"client":)"
           R"({"local_ip":"127.0.0.1","local_port":40000,"remote_ip":"127.0.0.1","remote_port":8080},"server":null}],)"
           R"("rtts":[{"time_ns":0,"rtt_ns":14000000},{"time_ns":10000000,"rtt_ns":16000000}]},)"
           R"("rtt_udp":{"relative_start_time_ns":3100000000,"duration_ns":50000000,"num_requested":3,"num_sent":3,)"
           R"("rtt_avg_ns":12000000,"packet_loss":0.33333334,"num_lost":1,"num_out_of_order":0,)"
           R"("rtts":[{"time_ns":0,"rtt_ns":11000000,"i":0},{"l":true},{"time_ns":20000000,"rtt_ns":13000000,"i":1}]},)"
           R"("dl":{"relative_start_time_ns":3200000000,"duration_ns":1000000000,"pretest_duration_ns":1000000000,)"
           R"("bytes":12500000,"bps":100000000,"raw_data":{"0":[{"time_ns":500000000,"b":6000000}],)"
           R"("1":[{"time_ns":500000000,"b":6500000}]},"connection_stream_info":[{"client":{"local_ip":"127.0.0.1",)"
           R"("local_port":40001,"remote_ip":"127.0.0.1","remote_port":8080},"server":null}]},)"
           R"("ul":{"relative_start_time_ns":5200000000,"duration_ns":1000000000,"pretest_duration_ns":1000000000,)"
           R"("bytes":6250000,"bps":50000000,"raw_data":{"0":[{"time_ns":500000000,"b":6250000}]}}})";
}

Script cannedScript() {
    Script canned;
    canned.progress = {
        record(ZEPT_CLIENT_PHASE_DOWNLINK_PRETEST, 50, 5, 0, 0, 0, 0),
        record(ZEPT_CLIENT_PHASE_RTT_TCP, 100, 20, 15000000, 0, 0, 0),
        record(ZEPT_CLIENT_PHASE_RTT_UDP, 100, 30, 15000000, 12000000, 0, 0),
        record(ZEPT_CLIENT_PHASE_DOWNLINK_TEST, 50, 50, 15000000, 12000000, 100000000, 0),
        record(ZEPT_CLIENT_PHASE_UPLINK_PRETEST, 100, 70, 15000000, 12000000, 100000000, 0),
        record(ZEPT_CLIENT_PHASE_UPLINK_TEST, 100, 100, 15000000, 12000000, 100000000, 50000000),
    };
    canned.resultJson = cannedResultJson();
    return canned;
}

void setScript(Script next) {
    std::lock_guard lock(stateMutex);
    script = std::move(next);
}

Observed observed() {
    std::lock_guard lock(stateMutex);
    return seen;
}

void reset() {
    std::lock_guard lock(stateMutex);
    script = cannedScript();
    seen = Observed{};
}

}  // namespace zept_client_double

using namespace zept_client_double;

extern "C" int32_t zept_client_init(const zept_client_config_t* config, zept_client_t** out) {
    const bool refused = config == nullptr || out == nullptr || config->host == nullptr ||
                         config->host[0] == '\0' || (config->ipv4_only != 0 && config->ipv6_only != 0) ||
                         (config->rtt_tcp_enabled == 0 && config->rtt_udp_enabled == 0 &&
                          config->downlink_enabled == 0 && config->uplink_enabled == 0);
    if (refused) {
        std::lock_guard lock(stateMutex);
        ++seen.refusedInits;
        return -1;
    }
    auto* client = new zept_client_t;
    client->config.record = *config;
    client->config.host = config->host;
    if (config->token != nullptr) client->config.token = config->token;
    if (config->secret_key != nullptr) client->config.secretKey = config->secret_key;
    // The copies stand for what the client keeps; the caller's texts may go.
    client->config.record.host = nullptr;
    client->config.record.token = nullptr;
    client->config.record.secret_key = nullptr;
    {
        std::lock_guard lock(stateMutex);
        seen.configs.push_back(client->config);
    }
    *out = client;
    return 0;
}

extern "C" int32_t zept_client_run(zept_client_t* client, zept_client_progress_callback_t progress,
                                   zept_client_result_callback_t result, zept_client_error_callback_t error) {
    if (client == nullptr) return -1;
    client->running = true;
    const Script plan = currentScript();
    {
        std::lock_guard lock(stateMutex);
        ++seen.runs;
        ++runsNow;
        seen.mostRunsAtOnce = std::max(seen.mostRunsAtOnce, runsNow);
    }

    std::optional<std::string> failure;
    const auto& token = client->config.token;
    if (!token && !client->config.secretKey) {
        failure = noCredentialsMessage;
    } else if (token && token->empty()) {
        failure = invalidTokenMessage;
    } else if (token && *token == plan.refusedToken) {
        failure = plan.refusalMessage;
    }

    if (!failure) {
        // The client's worker thread: records in order, none once a stop holds.
        std::thread worker([&] {
            for (const auto& status : plan.progress) {
                if (stopWithin(*client, plan.progressGap)) return;
                if (progress == nullptr) continue;
                progress(&status);
                std::lock_guard lock(stateMutex);
                ++seen.recordsDelivered;
            }
        });
        worker.join();
        if (plan.runUntilStopped) {
            while (!stopWithin(*client, std::chrono::milliseconds(1000))) {
            }
        }
        if (client->stop) {
            failure = stoppedMessage;
        } else if (plan.errorMessage) {
            failure = plan.errorMessage;
        }
    }

    {
        std::lock_guard lock(stateMutex);
        --runsNow;
        if (client->stop) ++seen.stoppedRuns;
    }
    if (failure) {
        error(failure->c_str());
    } else {
        result(plan.resultJson.c_str());
    }
    // The last touch of the client: from here on free may release it.
    client->running = false;
    return failure ? -1 : 0;
}

extern "C" void zept_client_free(zept_client_t* client) {
    if (client == nullptr) return;
    {
        std::lock_guard lock(client->mutex);
        client->stop = true;
    }
    client->stopped.notify_all();
    while (client->running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(stateMutex);
        ++seen.frees;
    }
    delete client;
}
